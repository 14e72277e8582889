#pragma once
// Messages parked until another task ends. A task made with a parent and a
// trigger condition ("success", "failure" or "any") does not run when its
// owner writes to it: the message waits as the task's one waiting row and
// is sent, after an account of how the parent ended, when the parent's run
// ends as the condition asks; otherwise it is dropped. Every move out of
// "waiting" is conditional on the row still waiting, so one path wins.
//
//   auto trig = std::make_shared<agents::Triggers>(agents::Triggers::Deps{.store = &store, .runner = [&] { return &runner; }});
//   runner.EvaluateTriggers = [trig](const std::string& s, std::string_view st) { trig->EvaluateTriggers(s, st); };
//   trig->SweepTriggers();                           // once at start
//   auto [turn, err] = trig->HandleUserTurn(c, user, task, "go on", {});

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/agents/runner.hpp"
#include "apps/agents/store.hpp"
#include "apps/agents/task_routes.hpp"

namespace web {
class Ctx;
class RouteGroup;
}  // namespace web

namespace agents {

/// The byte limit of the parent's last answer in the account.
inline constexpr std::size_t kTriggerTailBytes = 4096;

/// "[Related task context] Task '<title>' just finished (status: <status>).",
/// then "\nIts last response:\n<tail>" when there is a tail, then two line
/// feeds.
std::string OutcomePreamble(const std::string& title, std::string_view status, const std::string& tail);

class Triggers {
 public:
  struct Deps {
    Store* store = nullptr;
    std::function<Runner*()> runner;
    /// The signed-in user of a request; the cookie session's when empty.
    std::function<std::uint64_t(web::Ctx&)> user;
  };
  explicit Triggers(Deps deps);

  // ---- rows ----
  global::Result<std::optional<AgentDeferredMessage>> WaitingDeferred(const context::Context& c,
                                                                      const std::string& session) const;
  global::Result<std::optional<AgentDeferredMessage>> LatestDeferred(const context::Context& c,
                                                                     const std::string& session) const;
  /// Inserts `row` as waiting; a second waiting row of the task fails with
  /// an error that is db::kUniqueViolation.
  global::Error CreateWaitingDeferred(const context::Context& c, AgentDeferredMessage& row) const;
  global::Error UpdateDeferredPayload(const context::Context& c, std::uint64_t id, const std::string& text,
                                      std::uint64_t connection, const std::string& model,
                                      const std::string& thinking) const;
  /// From "waiting" to `state`; ErrInvalidInput when the row no longer waits.
  global::Error MarkDeferred(const context::Context& c, std::uint64_t id, std::string_view state) const;
  /// From "fired" to "dropped"; ErrInvalidInput otherwise.
  global::Error RevertFiredDeferredToDropped(const context::Context& c, std::uint64_t id) const;
  global::Result<std::vector<AgentDeferredMessage>> WaitingDeferredFor(const context::Context& c,
                                                                       const std::string& trigger) const;
  global::Result<std::vector<AgentDeferredMessage>> ListWaitingDeferred(const context::Context& c) const;
  /// The task's newest answer, trimmed and cut to `limit` bytes (on a
  /// character boundary) with "…"; "" when there is none.
  std::string LastAssistantTail(const context::Context& c, const std::string& session, std::size_t limit) const;

  // ---- flow ----
  /// Sends the message now, or parks it when the task waits on a trigger.
  std::pair<UserTurnResult, global::Error> HandleUserTurn(const context::Context& c, std::uint64_t user,
                                                          const std::string& session, const std::string& text,
                                                          const SendOptions& o);
  /// After a run of `trigger` ended with `status`: fires or drops its
  /// waiting rows ("done", "error" and "interrupted" only).
  void EvaluateTriggers(const std::string& trigger, std::string_view status);
  /// At start: rows of gone trigger tasks are cancelled, the others
  /// evaluated on their trigger task's stored status.
  void SweepTriggers();

  /// POST /sessions/{id}/trigger/run-now and /sessions/{id}/trigger/cancel.
  static global::Error Mount(web::RouteGroup& api, const std::shared_ptr<Triggers>& self);
  void RunNow(web::Ctx& c);
  void Cancel(web::Ctx& c);

 private:
  Runner* GetRunner() const { return deps_.runner ? deps_.runner() : nullptr; }
  void ClearDraft(const context::Context& c, std::uint64_t user, const std::string& session) const;
  void SetStatus(const std::string& session, std::string_view status) const;
  void Notify(std::uint64_t user, const std::string& session, const std::string& body) const;
  /// The task's waiting row for a route; false when the reply was sent.
  bool RouteRow(web::Ctx& c, std::uint64_t& user, std::string& session, AgentDeferredMessage& row) const;

  Deps deps_;
  db::DB db_;
};

}  // namespace agents
