#include "stunturn/credentials.hpp"

#include <openssl/evp.h>

#include <charconv>

#include "codec/base64.hpp"
#include "crypto/digest.hpp"

namespace stunturn {

namespace {
std::int64_t UnixSeconds(clk::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
}  // namespace

Credentials MintCredentials(std::string_view secret, std::string_view subject, std::chrono::seconds lifetime,
                            clk::TimePoint now) {
  Credentials c;
  c.username = std::to_string(UnixSeconds(now) + lifetime.count());
  c.username.push_back(':');
  c.username.append(subject);
  c.credential = RestPassword(secret, c.username);
  return c;
}

std::string RestPassword(std::string_view secret, std::string_view username) {
  return codec::Base64Encode(crypto::HmacSha1(secret, username), codec::kStdEncoding);
}

std::string LongTermKey(std::string_view username, std::string_view realm, std::string_view password) {
  std::string joined;
  joined.reserve(username.size() + realm.size() + password.size() + 2);
  joined.append(username).append(":").append(realm).append(":").append(password);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(joined.data(), joined.size(), md, &len, EVP_md5(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::optional<std::string> RestKey(std::string_view secret, std::string_view username, std::string_view realm,
                                   clk::TimePoint now) {
  const std::size_t colon = username.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view expiry_text = username.substr(0, colon);
  std::int64_t expiry = 0;
  const char* end = expiry_text.data() + expiry_text.size();
  auto [ptr, ec] = std::from_chars(expiry_text.data(), end, expiry);
  if (expiry_text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  if (expiry < UnixSeconds(now)) return std::nullopt;
  return LongTermKey(username, realm, RestPassword(secret, username));
}

}  // namespace stunturn
