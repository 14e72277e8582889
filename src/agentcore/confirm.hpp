#pragma once
// Questions whether a tool call may run, each waiting for its user's answer.
//
//   agentcore::ConfirmationGate gate({.timeout = std::chrono::hours(1), .notify = PushToBrowsers});
//   auto req = gate.NewRequest(user_id, session_id, "bash", "Run a command?", {{"Command", cmd, true}});
//   auto [decision, err] = gate.Ask(ctx, *req);   // parks the task until answered
//   ...
//   gate.Resolve(confirm_id, user_id, "allowedOnce");   // from a route
//
// Inside a task (concurrency::StartTask) Ask parks the task, not its
// thread: the answer, the gate's timer on its clock or the end of the
// context wakes it.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace agentcore {

struct ConfirmField {
  std::string Label;
  std::string Value;
  /// Show the value as code.
  bool Code = false;
  static void Describe(rec::Record<ConfirmField>& r) {
    r.Field("Label", &ConfirmField::Label).Json("label");
    r.Field("Value", &ConfirmField::Value).Json("value");
    r.Field("Code", &ConfirmField::Code).Json("code");
  }
};

struct ConfirmRequest {
  /// 24 lower-case hexadecimal digits from the system's random source.
  std::string ConfirmID;
  std::string SessionID;
  /// The tool's name.
  std::string Tool;
  std::string Title;
  std::vector<ConfirmField> Fields;
  /// The only user who may answer.
  std::uint64_t UserID = 0;
};

/// "allowedOnce" or "rejected" from Resolve; Ask also gives "rejected" when
/// the time runs out and "cancelled" when its context ends.
using Decision = std::string;
inline constexpr const char* kAllowedOnce = "allowedOnce";
inline constexpr const char* kRejected = "rejected";
inline constexpr const char* kCancelled = "cancelled";

/// Thread-safe. Never calls out while holding its mutex, and Resolve never
/// waits for the asking task.
class ConfirmationGate {
 public:
  struct Options {
    /// How long a question waits before it counts as rejected.
    clk::Duration timeout = std::chrono::hours(1);
    /// Called with each new question, outside the gate's lock; may be empty.
    std::function<void(const ConfirmRequest&)> notify;
    /// The clock of the timer; clk::Default() when null.
    const clk::Clock* clock = nullptr;
    /// Random bytes for confirm ids; crypto::RandomBytes when empty.
    std::function<bool(std::span<std::uint8_t>)> random;
  };

  explicit ConfirmationGate(Options opts);
  ~ConfirmationGate();
  ConfirmationGate(const ConfirmationGate&) = delete;
  ConfirmationGate& operator=(const ConfirmationGate&) = delete;

  /// A request with a fresh confirm id, not yet registered. Fails with
  /// "generate confirm id: ..." when the random source delivers nothing;
  /// there is no fallback id.
  global::Result<ConfirmRequest> NewRequest(std::uint64_t user_id, std::string session_id, std::string tool,
                                            std::string title, std::vector<ConfirmField> fields) const;

  /// Registers `req` and waits for the first of: an answer (that decision),
  /// the timeout ("rejected", no error), the end of `c` ("cancelled" and
  /// c.Err()). `asked`, when given, runs on the caller's thread once the
  /// question can be answered and before the gate's own notice, so that
  /// whoever it tells may answer at once. The question is gone when Ask
  /// returns.
  std::pair<Decision, global::Error> Ask(const context::Context& c, const ConfirmRequest& req,
                                         const std::function<void()>& asked = {});

  /// Delivers "allowedOnce" or "rejected" to the question's asker. False,
  /// changing nothing, for any other decision, an unknown or finished id, or
  /// a user other than the question's.
  bool Resolve(const std::string& confirm_id, std::uint64_t user_id, const Decision& decision);

  /// True while a question with that id waits.
  bool Pending(const std::string& confirm_id) const;

 private:
  struct Slot;
  void Forget(const std::string& confirm_id, const std::shared_ptr<Slot>& slot);

  Options opts_;
  mutable std::mutex mu_;
  // A waiting question: the one user who may answer it, and its answer slot.
  struct Waiting {
    std::uint64_t user_id = 0;
    std::shared_ptr<Slot> slot;
  };
  std::map<std::string, Waiting> waiting_;
};

}  // namespace agentcore
