#pragma once
// Time-limited TURN credentials in the REST style: the user name is
// "<expiry unix seconds>:<subject>", the password the standard Base64 of
// HMAC-SHA1(secret, user name). Nothing is stored per user: any unexpired
// user name whose password this instance's secret produces is accepted.
//
//   auto c = stunturn::MintCredentials(secret, pubkey, std::chrono::hours(8), clk::Default().Now());
//   auto key = stunturn::RestKey(secret, c.username, "", clk::Default().Now());  // long-term key
//
// Pure functions; thread-safe.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "clk/clock.hpp"

namespace stunturn {

struct Credentials {
  std::string username;
  std::string credential;
};

/// Credentials for `subject` valid until now + `lifetime` (whole seconds).
Credentials MintCredentials(std::string_view secret, std::string_view subject, std::chrono::seconds lifetime,
                            clk::TimePoint now);

/// The password of a REST user name: Base64(HMAC-SHA1(secret, username)).
std::string RestPassword(std::string_view secret, std::string_view username);

/// The long-term credential key: MD5 of "username:realm:password" (16 bytes).
std::string LongTermKey(std::string_view username, std::string_view realm, std::string_view password);

/// The key for a REST user name, or none when the name has no ":", its
/// expiry is not a signed decimal or lies before the current second (an
/// expiry equal to it still passes).
std::optional<std::string> RestKey(std::string_view secret, std::string_view username, std::string_view realm,
                                   clk::TimePoint now);

}  // namespace stunturn
