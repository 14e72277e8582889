#pragma once
// Encodes cookie values so that the browser can neither read nor change them:
// AES-256-CTR under the block key, then HMAC-SHA256 under the hash key over
// the cookie name, the creation time and the ciphertext. A value older than
// its maximum age or longer than 4096 bytes is refused.
//
//   session::SecureCookie sc(hash_key, block_key, clock);
//   auto text = sc.Encode("sid", session_id);
//   auto sid = sc.Decode("sid", text);

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "global/error.hpp"

namespace session {

/// Immutable after construction; safe for concurrent use. The clock must
/// outlive the codec.
class SecureCookie {
 public:
  static constexpr std::size_t kMaxLength = 4096;
  static constexpr std::chrono::seconds kDefaultMaxAge{30 * 24 * 3600};

  /// `hash_key` should be 64 bytes, `block_key` 32. An empty key makes
  /// every Encode and Decode fail ("securecookie: hash key is not set",
  /// "securecookie: block key is not set"): without keys nothing is trusted.
  SecureCookie(std::string hash_key, std::string block_key, const clk::Clock& clock,
               std::chrono::seconds max_age = kDefaultMaxAge);

  global::Result<std::string> Encode(std::string_view name, std::string_view value) const;
  /// Fails with "securecookie: the value is too long", "securecookie: the
  /// value is not valid" (malformed or a MAC that does not match), or
  /// "securecookie: expired timestamp".
  global::Result<std::string> Decode(std::string_view name, std::string_view text) const;

 private:
  global::Error CheckKeys() const;

  std::string hash_key_;
  std::string block_key_;
  const clk::Clock& clock_;
  std::chrono::seconds max_age_;
  /// Which codec decoded a value kept per thread (copies share their keys).
  std::uint64_t id_;
};

}  // namespace session
