#include "global/sign.hpp"

#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>

#include <charconv>
#include <cstdint>

namespace global {

std::string SignHMAC(std::string_view secret, std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d) {
  // The parts go into the MAC one after another; no joined copy is made.
  // Each thread keeps one context and re-keys it per call, which saves the
  // allocation and algorithm lookup that dominate short messages.
  struct Ctx {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = nullptr;
    Ctx() {
      if (mac == nullptr) return;
      ctx = EVP_MAC_CTX_new(mac);
      char digest[] = "SHA256";
      const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                   OSSL_PARAM_construct_end()};
      if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        ctx = nullptr;
      }
    }
    ~Ctx() {
      EVP_MAC_CTX_free(ctx);
      EVP_MAC_free(mac);
    }
  };
  thread_local Ctx t;
  static const unsigned char kNoKey = 0;
  const auto* key = secret.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(secret.data());

  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t mac_len = 0;
  bool ok = t.ctx != nullptr && EVP_MAC_init(t.ctx, key, secret.size(), nullptr) == 1;
  for (std::string_view part : {a, b, c, d}) {
    if (ok && !part.empty()) {
      ok = EVP_MAC_update(t.ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size()) == 1;
    }
  }
  if (ok) ok = EVP_MAC_final(t.ctx, mac, &mac_len, sizeof mac) == 1;
  if (!ok) return {};  // only when OpenSSL itself is broken

  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(mac_len * 2);
  for (std::size_t i = 0; i < mac_len; ++i) {
    hex += kDigits[mac[i] >> 4];
    hex += kDigits[mac[i] & 0x0f];
  }
  return hex;
}

bool IsTimestampValid(std::string_view text, std::chrono::nanoseconds window, const Time& now) {
  // Base 10 with an optional sign, nothing else (as strconv.ParseInt).
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return false;
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return false;
  const std::int64_t seconds =
      negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);

  // Sub saturates, so timestamps far from now cannot wrap into the window.
  std::chrono::nanoseconds diff = now.Sub(Time::FromUnix(seconds));
  if (diff == std::chrono::nanoseconds::min()) return false;
  if (diff < std::chrono::nanoseconds::zero()) diff = -diff;
  return diff <= window;
}

bool IsTimestampValid(std::string_view text, std::chrono::nanoseconds window) {
  return IsTimestampValid(text, window, Time::Now());
}

}  // namespace global
