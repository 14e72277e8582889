#pragma once
// The parts of connecting a YouTube channel that need no network: the
// pending connect flows (a random state bound to the user, ten minutes,
// used once), the redirect address, the consent URL, the token endpoint's
// answer and the page that closes the pop-up window.
//
//   broadcast::YoutubeFlows flows(clk::Default());
//   auto state = flows.New(user);                      // into the consent URL
//   auto who = flows.Take(query_state);                // at the callback, once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "clk/clock.hpp"
#include "global/error.hpp"

namespace chat::broadcast {

inline constexpr auto kYoutubeFlowLife = std::chrono::minutes(10);
inline constexpr std::size_t kYoutubeFlowsMax = 4096;
inline constexpr std::size_t kYoutubeFlowsPerUser = 8;
/// Bytes of a token endpoint answer that are read.
inline constexpr std::size_t kTokenAnswerMax = 65536;
inline constexpr const char* kYoutubeScope = "https://www.googleapis.com/auth/youtube";

/// Pending connect flows. Thread-safe.
class YoutubeFlows {
 public:
  explicit YoutubeFlows(const clk::Clock& clock) : clock_(clock) {}
  /// A new state of 32 lower-case hex digits (128 random bits) for `user`.
  global::Result<std::string> New(std::uint64_t user);
  /// The user of `state` when it is pending and at most ten minutes old;
  /// the state is used up either way. States compare in constant time.
  std::optional<std::uint64_t> Take(const std::string& state);
  std::size_t Pending() const;

 private:
  struct Flow {
    std::uint64_t user = 0;
    clk::TimePoint created{};
  };
  void DropExpiredLocked(clk::TimePoint now);
  const clk::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Flow> flows_;
};

/// The callback address: scheme from X-Forwarded-Proto when it is exactly
/// "http" or "https", else "https".
std::string YoutubeRedirectURI(std::string_view forwarded_proto, std::string_view host);

/// The consent URL under `auth_base` (its "/o/oauth2/v2/auth" endpoint).
std::string YoutubeAuthURL(std::string_view auth_base, std::string_view client_id, std::string_view redirect_uri,
                           std::string_view state);

/// application/x-www-form-urlencoded, keys in the given order.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

struct TokenAnswer {
  std::string access_token, refresh_token;
};
/// The token endpoint's answer: status 200 and an access token, else
/// "token endpoint status %d"; an undecodable body "token response: ...".
/// Only the first kTokenAnswerMax bytes are looked at; nothing of the body
/// is ever part of an error.
global::Result<TokenAnswer> ParseTokenAnswer(int status, std::string_view body);

/// The page that reports the result to the opening window and closes.
std::string CloseWindowHTML(bool ok, std::string_view text);

}  // namespace chat::broadcast
