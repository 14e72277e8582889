#pragma once
// Tells a task's owner that a run finished or waits for an answer, through
// the notification service the owner picked in the agents settings
// ("notify.serviceID"), for the occasions the owner left on
// ("notify.onCompletion", "notify.onNeedsAnswer").
//
//   agents::Notifier n(conf::Instance(agents::kAppID));
//   runner.Notify = [n](auto& c, auto user, auto& session, auto& kind, auto& title, auto& body) {
//     n.Send(c, user, session, kind, title, body);
//   };
//
// Best effort: every failure is one log line and nothing else; the caller
// never learns of it. Sending runs on the caller's thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "conf/config.hpp"
#include "context/context.hpp"

namespace agents {

/// The two occasions.
inline constexpr std::string_view kNotifyCompletion = "completion";
inline constexpr std::string_view kNotifyNeedsAnswer = "needs-answer";

class Notifier {
 public:
  explicit Notifier(conf::Config& cfg) : cfg_(&cfg) {}
  /// Sends title and body to the user's chosen service with the data
  /// {"sessionID", "kind"}; any other kind than the two is dropped.
  void Send(const context::Context& c, std::uint64_t user, const std::string& session, const std::string& kind,
            const std::string& title, const std::string& body) const;

 private:
  conf::Config* cfg_;
};

}  // namespace agents
