#pragma once
// The notification node: a message through one of the owner's notification
// channels per received value. In mode "confirm" it also asks for approval
// and holds the value until an answer comes, the time runs out or the pipe
// stops, then passes it on through "confirmed", "rejected" or "timeout".
//
//   notification {"mode": "confirm", "serviceId": 3, "rcpt": "12345", "title": "Buy {{input.symbol}}?",
//                 "message": "at {{input.price}}", "timeout": 120}
//
// Answers come only through the app's trigger route, which takes the
// waiting node out of the process-wide registry below and hands it the
// answer. A Telegram channel gets "Approve" and "Reject" buttons whose
// callback data name the confirmation; the buttons themselves answer
// nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/datapipes/framework/envelope/value.hpp"
#include "apps/datapipes/framework/executer/executer.hpp"
#include "apps/datapipes/framework/nodes/nodes.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "clk/clock.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/slot.hpp"

namespace datapipes {

/// The browser event of a confirmation request.
inline constexpr std::string_view kEventConfirmationRequest = "pipe-confirmation-request";

/// The confirmations that running nodes wait for, under "<instance ID>:<node
/// ID>". Each is answered once: Take removes it in the same step.
/// Thread-safe.
class Confirmations {
 public:
  /// Called with "confirmed" or "rejected"; must not block.
  using Resolve = std::function<void(const std::string& answer)>;
  /// Sends a confirmation request's data to the browsers of a user.
  using Push = std::function<void(std::uint64_t user_id, const json::Value& data)>;

  static std::string Key(std::uint64_t instance_id, std::string_view node_id);
  /// Registers (or replaces) the pending confirmation under `key`; the
  /// number returned names this registration for Remove.
  std::uint64_t Add(std::string key, Resolve resolve);
  /// Removes and returns the pending confirmation under `key`, if any.
  std::optional<Resolve> Take(const std::string& key);
  /// Removes the entry under `key` when it is still registration `serial`
  /// (a wait that ends drops its own entry, never a newer one).
  void Remove(const std::string& key, std::uint64_t serial);
  std::size_t Size() const;

  /// Replaces the browser push (empty: the browser socket).
  void SetPush(Push push);
  /// Pushes "pipe-confirmation-request" with `data` to `user_id`; fire and
  /// forget.
  void Announce(std::uint64_t user_id, const json::Value& data) const;

 private:
  struct Entry {
    Resolve resolve;
    std::uint64_t serial = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> pending_;
  std::uint64_t next_serial_ = 1;
  Push push_;
};

/// The process-wide registry (services install it).
Confirmations& PendingConfirmations();
global::Installed<Confirmations> InstallConfirmations();

}  // namespace datapipes

namespace datapipes::nodes {

/// The keyboard's callback data: "dp_confirm:<key>:confirmed" and
/// "dp_confirm:<key>:rejected".
std::string ConfirmCallbackData(const std::string& key, std::string_view answer);

class NotificationProcessor : public executer::NodeProcessor {
 public:
  NotificationProcessor(std::uint64_t instance_id, types::NotificationConfig config);
  global::Error Process(const context::Context& c, executer::Node& node) override;

  /// Offers `answer` to the waiting run without waiting; an answer already
  /// held wins and this one is dropped.
  void ResolveConfirmation(const std::string& answer);
  /// A template filled from `v`: the placeholders of FillPlaceholders and
  /// "{{timestamp}}" as whole seconds since 1970 on `clock`.
  static std::string Interpolate(const std::string& tmpl, const Value& v, const clk::Clock& clock);

 private:
  // The answer of the current wait and what wakes it.
  struct Answers {
    std::mutex mu;
    std::optional<std::string> answer;
    std::stop_source wake;
  };
  static void Offer(Answers& a, const std::string& answer);

  global::Error Notify(const executer::Node& node, const std::string& title, const std::string& message) const;
  global::Error Confirm(const context::Context& c, executer::Node& node, const Value& v, const std::string& title,
                        const std::string& message);

  const std::uint64_t instance_id_;
  const types::NotificationConfig config_;
  const std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

/// The behaviour of "notification" (persistent in mode "confirm").
std::vector<std::pair<std::string, Built>> NotificationBehaviours();

}  // namespace datapipes::nodes
