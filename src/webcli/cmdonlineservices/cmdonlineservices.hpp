#pragma once
// The "online-services" command tree of the web terminal: unlinking the
// requesting user's online-services account.
//
//   online-services unlink [-f|--force]
//
// The online services are reached through a `Client` made per request by
// the installed `ClientFactory` (the online-services package provides it;
// tests a fake). Without a factory the services count as unreachable, so
// only a forced unlink clears the local link.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "global/error.hpp"
#include "global/slot.hpp"
#include "online_services/keys.hpp"

namespace webcli::cmdonlineservices {

/// The user settings (core app) that hold the link.
using online_services::kTokenKey;
using online_services::kUUIDKey;
using online_services::kWaitingKey;

/// A client of the online services that acts for one user's link.
class Client {
 public:
  virtual ~Client() = default;
  /// Asks the services to unlink the account. None when they did (or knew
  /// no such link); otherwise an ExtError whose user sentence says what
  /// went wrong.
  virtual global::Error Unlink() = 0;
};

/// Makes the client for a user. Called from request threads.
using ClientFactory = std::function<std::unique_ptr<Client>(std::uint64_t user_id)>;

/// The sentence of a failed unlink when no service answered.
inline constexpr std::string_view kNoAnswerSentence =
    "Failed to send unlink request to the online services. Please try again later.";

namespace internal {
struct State;
}  // namespace internal

/// Fresh process-wide state (no factory), installed for the owner's lifetime.
global::Installed<internal::State> InstallState();

/// Sets the factory that makes clients (null: none). Thread-safe.
void SetClientFactory(ClientFactory factory);

/// Runs one trimmed line that starts with "online-services" for the user
/// `user_id` and returns the text to print. Every failure is output text.
/// Thread-safe.
std::string Run(std::string_view line, std::uint64_t user_id);

}  // namespace webcli::cmdonlineservices
