#pragma once
// The agents app's task routes under its API prefix: the signed-in user's
// tasks are listed, created, opened with their whole history, sent
// messages, their waiting queue edited, their run interrupted, approval
// prompts answered, renamed, re-bound to a skill, their composer draft
// kept, and deleted with or without their child tasks.
//
//   auto routes = std::make_shared<agents::TaskRoutes>(store, runner, machines, agents::TaskRoutes::Hooks{
//       .exec_info = ..., .get_skill = ..., .forget_session = ..., .purge_schedules_for = ...});
//   if (auto err = agents::TaskRoutes::Mount(api, routes)) return err;
//
// Every route that reads a body caps it at kTaskBodyMax (a bigger one is
// answered with HTTP 400). Replies are the usual envelope with HTTP 200.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/agents/durability.hpp"
#include "apps/agents/internal/stamped_cache.hpp"
#include "apps/agents/project_routes.hpp"
#include "apps/agents/remote/manager.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/store.hpp"
#include "apps/agents/toolset.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace agents {

/// The bytes of poll states the events page keeps, in all and per user,
/// and the largest state it keeps (the draft, image names and to-dos).
inline constexpr std::size_t kPollStatesBytes = 16 << 20;
inline constexpr std::size_t kPollStatesBytesPerUser = 1 << 20;
inline constexpr std::size_t kPollStateBytesMax = 64 << 10;

/// What handing one user message over did.
struct UserTurnResult {
  bool deferred = false;   // parked until the task's trigger fires
  bool immediate = false;  // the trigger had fired, so it ran at once
  bool queued = false;     // went into a run already in progress
};

class TaskRoutes {
 public:
  /// What the app owns; every hook may be empty.
  struct Hooks {
    /// {"backend", "mode", "allowYolo"[, "machine"]} for the user's
    /// workspace ("" for none); empty: {} is answered.
    std::function<json::Value(const context::Context&, std::uint64_t user, const std::string& workspace)> exec_info;
    /// The user's skill, or the store's record-not-found; empty: no skill
    /// is known.
    std::function<global::Result<Skill>(const context::Context&, std::uint64_t user, const std::string& id)>
        get_skill;
    /// Makes the change recorder drop what it keeps of a deleted task.
    std::function<void(const std::string& session)> forget_session;
    /// Deletes the schedules of deleted tasks.
    std::function<void(const std::vector<std::string>& sessions)> purge_schedules_for;
    /// Whether approval-free runs are allowed; empty: never.
    std::function<bool()> allow_yolo;
    /// Hands a user message to the task: parks it on the task's trigger or
    /// passes it to the runner. Empty: straight to the runner, clearing the
    /// draft on success (DeliverToRunner).
    std::function<std::pair<UserTurnResult, global::Error>(const context::Context&, std::uint64_t user,
                                                           const std::string& session, const std::string& text,
                                                           const SendOptions& o)>
        handle_user_turn;
    /// The signed-in user of a request; the cookie session's when empty.
    std::function<std::uint64_t(web::Ctx&)> user;
  };

  TaskRoutes(Store& store, Runner& runner, std::shared_ptr<remote::Manager> machines, Hooks hooks);
  /// Mounts the task routes in their table order; requests after `self`
  /// ended write nothing.
  static global::Error Mount(web::RouteGroup& api, const std::shared_ptr<TaskRoutes>& self);

  void Ping(web::Ctx& c);
  void ListSessions(web::Ctx& c);
  void CreateSession(web::Ctx& c);
  void SendMessage(web::Ctx& c);
  void ExecInfo(web::Ctx& c);
  /// The web client's events page: the log with rendered messages, the
  /// run's state and queue, the composer's draft, the waiting deferred
  /// message, the to-dos and the context figure.
  void Events(web::Ctx& c);
  /// A key holder's events page: the log, the run's state and queue and
  /// the context figure; a payload that is no JSON object reads as null.
  void KeyEvents(web::Ctx& c);
  void ReplaceQueued(web::Ctx& c);
  void RemoveQueued(web::Ctx& c);
  void SendQueuedNow(web::Ctx& c);
  void Interrupt(web::Ctx& c);
  void Approvals(web::Ctx& c);
  void SetSkill(web::Ctx& c);
  void Rename(web::Ctx& c);
  void SaveDraft(web::Ctx& c);
  void DeleteSession(web::Ctx& c);
  void Confirm(web::Ctx& c);
  void Search(web::Ctx& c);
  void Context(web::Ctx& c);

  /// The runner's intake for a message, the draft cleared on success.
  std::pair<UserTurnResult, global::Error> DeliverToRunner(const context::Context& c, std::uint64_t user,
                                                           const std::string& session, const std::string& text,
                                                           const SendOptions& o);
  /// The run engine as the guard of work on a running task sees it.
  const RunningTasks& Runs() const { return runs_; }

 private:
  class RunsView : public RunningTasks, public LiveRuns {
   public:
    explicit RunsView(Runner& r) : r_(r) {}
    bool IsRunning(const std::string& session) const override { return r_.IsRunning(session); }
    bool SetAutoApprove(const std::string& session, bool on) override { return r_.SetAutoApprove(session, on); }

   private:
    Runner& r_;
  };

  std::uint64_t User(web::Ctx& c) const;
  /// Sets the task's skill ("" clears it); record-not-found for an unknown
  /// skill or a task that is not the user's.
  global::Error SetSessionSkill(const context::Context& c, std::uint64_t user, const std::string& session,
                                const std::string& skill) const;
  /// What the events page of one task showed, kept at the store's change
  /// stamp of its reads: while the stamp has not moved, a poll at or past
  /// `end` has nothing new, and a page from the same `from` (in the same
  /// form, with or without HTML) has the same events; both are answered
  /// from here without a read. Kept only when every read succeeded.
  enum class PageForm { kWeb, kKey };
  struct PollState {
    PageForm form = PageForm::kWeb;  // a state serves only pages of its form
    bool md_only = false;            // the events were listed without HTML
    std::int64_t end = 0;            // the log holds no event after this sequence
    std::int64_t from = 0;           // the events are those after this sequence
    std::int64_t last_seq = 0;       // the page's "lastSeq"
    bool has_events = false;         // `events` holds the page's list (a long one is not kept)
    json::Value events;
    Session task;
    std::string draft;
    json::Value draft_images;
    json::Value deferred;
    json::Value todos;
    std::int64_t used = 0;   // the context figure's tokens
    std::int64_t limit = 0;  // the context figure's limit
    /// The main database's change stamp when the limit was looked up
    /// (the task's connection and model entries live there); none: look
    /// it up again on every page, unless the task has no connection.
    std::optional<std::uint64_t> limit_stamp;
    std::size_t bytes = 0;  // what the state is counted as in the cache
    /// The replies to the same page and to a poll past `end`, as written
    /// while the task had no run and nothing queued and its limit was
    /// `body_limit`; sent as they are while that still holds. Empty: not
    /// kept (the page showed a run, or its list is not kept).
    std::string page_body;
    std::string end_body;
    std::int64_t body_limit = 0;
  };
  /// The events page in either form; a quiet poll is answered from the
  /// kept state without a read, so on a quick route it stays on its I/O
  /// thread, and everything that reads goes through web::RunBlocking.
  void ServeEvents(web::Ctx& c, PageForm form);
  /// The page read from the store, kept for later polls when whole.
  void ReadEvents(web::Ctx& c, PageForm form, std::uint64_t user, const std::string& session, std::int64_t from,
                  bool md_only, std::optional<std::uint64_t> stamp);
  /// The context limit of `state`'s task as it stands, looked up (which
  /// may block) only when the kept one may be stale; a fresh lookup is
  /// kept with `state` at `stamp`. None when the pool refused the lookup.
  std::optional<std::int64_t> ContextLimit(web::Ctx& c, std::uint64_t user, const std::string& session,
                                           const std::shared_ptr<const PollState>& state, std::uint64_t stamp);
  /// The events page's reply from its parts, laid out as `state.form`.
  json::Value EventsPage(json::Value events, std::int64_t last_seq, std::uint64_t user, const std::string& session,
                         const PollState& state, std::int64_t limit);
  /// The task's waiting deferred message, or none.
  global::Result<std::optional<AgentDeferredMessage>> WaitingDeferred(const context::Context& c,
                                                                      const std::string& session) const;
  /// The task's to-dos; a failed read is logged, answered empty and clears `whole`.
  json::Value TodoList(const std::string& session, bool& whole) const;

  Store& store_;
  Runner& runner_;
  mutable RunsView runs_;
  ProjectRoutes projects_;  // for the machine summaries of workspaces
  Hooks hooks_;
  internal::StampedCache<PollState> polls_;
};

}  // namespace agents
