#include "apps/whiteboard/uploads.hpp"

#include <array>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "global/format.hpp"
#include "mcp/upload/token.hpp"

namespace whiteboard {

const global::Error kNoToken = global::Error::New("missing upload token");
const global::Error kBadToken = global::Error::New("invalid or expired token");
const global::Error kUsedToken = global::Error::New("token already used");

std::string_view ExtMime(std::string_view ext) {
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".gif") return "image/gif";
  if (ext == ".webp") return "image/webp";
  if (ext == ".svg") return "image/svg+xml";
  return {};
}

std::string FileExt(std::string_view name) {
  const auto slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

global::Result<std::unique_ptr<UploadLinks>> UploadLinks::Make(const clk::Clock& clock) {
  std::array<std::uint8_t, 32> key{};
  if (!crypto::RandomBytes(key)) {
    return global::Errorf("whiteboard upload key: %v", global::Error::New("the random source failed"));
  }
  return std::unique_ptr<UploadLinks>(new UploadLinks(clock, std::string(key.begin(), key.end())));
}

global::Result<IssuedLink> UploadLinks::Issue(std::string_view filename, std::uint64_t key_id, std::uint64_t owner) {
  std::string name(filename);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.front() == '\n' || name.front() == '\r')) {
    name.erase(name.begin());
  }
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n' || name.back() == '\r')) {
    name.pop_back();
  }
  if (name.empty()) return global::Error::New("filename is required");
  const std::string ext = FileExt(name);
  if (ExtMime(ext).empty()) {
    return global::Error::New(
        global::Sprintf("unsupported file type %q \u2014 allowed: png, jpg, jpeg, gif, webp, svg", ext));
  }
  std::array<std::uint8_t, 8> raw{};
  if (!crypto::RandomBytes(raw)) return global::Error::New("draw upload nonce: the random source failed");
  const std::string nonce =
      crypto::HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  const clk::TimePoint now = clock_.Now();
  const clk::TimePoint expires = now + kUploadLinkTTL;
  mcp::upload::Claims claims{.APIKeyID = key_id,
                             .Filename = name,
                             .Ext = ext,
                             .Scope = "whiteboard",
                             .Nonce = nonce,
                             .Expires = global::Time::FromSys(expires).In(global::Location::Local())};
  auto token = mcp::upload::Sign(claims, key_);
  if (!token.ok()) return token.error();
  {
    std::lock_guard lock(mu_);
    std::size_t of_key = 0;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.expires < now) {
        it = pending_.erase(it);
        continue;
      }
      if (it->second.key_id == key_id) ++of_key;
      ++it;
    }
    if (of_key >= kPendingLinksPerKey) {
      return global::Error::New(global::Sprintf(
          "This API key has %d unused upload links \u2014 use one or wait until one expires.", kPendingLinksPerKey));
    }
    pending_[nonce] = Entry{.expires = expires, .key_id = key_id, .owner = owner};
  }
  return IssuedLink{.url = std::string(kIngestPath) + "?u=" + *token, .expires = claims.Expires};
}

global::Result<SpentLink> UploadLinks::Spend(std::string_view token) {
  if (token.empty()) return kNoToken;
  auto claims = mcp::upload::Verify(token, key_, clock_);
  if (!claims.ok()) return global::Errorf("%w: %v", kBadToken, claims.error());
  std::lock_guard lock(mu_);
  auto it = pending_.find(claims->Nonce);
  if (it == pending_.end() || clock_.Now() > it->second.expires || it->second.key_id != claims->APIKeyID) {
    return kUsedToken;
  }
  SpentLink spent{.key_id = claims->APIKeyID, .owner = it->second.owner, .ext = claims->Ext};
  pending_.erase(it);
  return spent;
}

std::size_t UploadLinks::Pending() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace whiteboard
