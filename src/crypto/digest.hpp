#pragma once
// SHA-256 and HMAC on OpenSSL, the program's one implementation of each.
//
//   std::string mac = crypto::HmacSha256(key, message);            // 32 bytes
//   std::string sig = crypto::HmacSha256Hex(key, {ts, method, path, body});
//   std::string id = crypto::Sha256Hex(text);                      // 64 digits
//
// Messages given as several parts are MACed as if joined without separator;
// no joined copy is made. Results are raw bytes in a std::string unless the
// name says Hex (lower case). The functions fail only when OpenSSL itself is
// broken; they then return an empty string, which never equals a real MAC.
// Thread-safe: each thread keeps its own OpenSSL MAC contexts.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kSha1Size = 20;

/// SHA-256 of `data` (32 bytes).
std::string Sha256(std::string_view data);
/// SHA-256 of `data` as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

/// SHA-256 over data given in pieces (a download hashed while it is
/// written). Not thread-safe; movable.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&& other) noexcept;
  Sha256Stream& operator=(Sha256Stream&& other) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Update(std::string_view data);
  /// The digest of everything given (32 bytes); the stream starts over.
  std::string Finish();
  /// Finish as 64 lower-case hex digits.
  std::string FinishHex();

 private:
  void* ctx_ = nullptr;  // EVP_MD_CTX
  bool ok_ = false;
};

/// HMAC-SHA256 of the parts keyed with `key` (32 bytes).
std::string HmacSha256(std::string_view key, std::initializer_list<std::string_view> parts);
inline std::string HmacSha256(std::string_view key, std::string_view message) { return HmacSha256(key, {message}); }

/// HMAC-SHA256 as 64 lower-case hex digits.
std::string HmacSha256Hex(std::string_view key, std::initializer_list<std::string_view> parts);
inline std::string HmacSha256Hex(std::string_view key, std::string_view message) {
  return HmacSha256Hex(key, {message});
}

/// SHA-1 as 40 lower-case digits: only for identifiers whose form is fixed
/// elsewhere (a session ID the Copilot CLI keeps across restarts), never
/// for integrity.
std::string Sha1Hex(std::string_view data);
/// HMAC-SHA1 (20 bytes): only for protocols that fix it (TOTP).
std::string HmacSha1(std::string_view key, std::string_view message);

}  // namespace crypto
