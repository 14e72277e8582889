// Parked messages and the trigger tasks whose end sends them.

#include "apps/agents/triggers.hpp"

#include <map>

#include "apps/agents/agents.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/store_util.hpp"
#include "apps/agents/internal/text.hpp"
#include "db/db.hpp"
#include "db/fits.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "global/resp.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Log;

namespace {

constexpr std::string_view kWaiting = "waiting";
constexpr std::string_view kFired = "fired";
constexpr std::string_view kDropped = "dropped";
constexpr std::string_view kCancelled = "cancelled";
constexpr std::string_view kDidNotRun = "Related task didn't run";
constexpr std::string_view kStaleBinding = "Its stored connection or model is no longer valid.";

constexpr web::Route<Triggers> kRoutes[] = {
    {"POST", "/sessions/{id:string}/trigger/run-now", &Triggers::RunNow},
    {"POST", "/sessions/{id:string}/trigger/cancel", &Triggers::Cancel},
};

bool Evaluated(std::string_view status) {
  return status == kStatusDone || status == kStatusError || status == kStatusInterrupted;
}

bool Matches(std::string_view on, std::string_view status) {
  if (on == "any") return true;
  if (on == "failure") return status == kStatusError || status == kStatusInterrupted;
  return status == kStatusDone;
}

std::string ConditionWords(std::string_view on) {
  if (on == "failure") return "on failure";
  if (on == "any") return "any ending";
  return "on success";
}

void Refuse(web::Ctx& c, int code, std::string_view sentence) {
  c.SendJSON(global::FailBody(code, std::string(sentence)));
}

}  // namespace

std::string OutcomePreamble(const std::string& title, std::string_view status, const std::string& tail) {
  std::string out = global::Sprintf("[Related task context] Task '%s' just finished (status: %s).", title, status);
  if (!tail.empty()) out += "\nIts last response:\n" + tail;
  out += "\n\n";
  return out;
}

Triggers::Triggers(Deps deps) : deps_(std::move(deps)), db_(deps_.store->DB()) {}

// ---- rows ----

global::Result<std::optional<AgentDeferredMessage>> Triggers::WaitingDeferred(const context::Context& c,
                                                                              const std::string& session) const {
  auto rows = db_.WithContext(c).Find<AgentDeferredMessage>("session_id = ? AND state = ?",
                                                            {session, std::string(kWaiting)}, {.limit = 1});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<AgentDeferredMessage>();
  return std::optional<AgentDeferredMessage>(std::move(rows->front()));
}

global::Result<std::optional<AgentDeferredMessage>> Triggers::LatestDeferred(const context::Context& c,
                                                                             const std::string& session) const {
  auto rows = db_.WithContext(c).Find<AgentDeferredMessage>("session_id = ?", {session},
                                                            {.order = "id DESC", .limit = 1});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<AgentDeferredMessage>();
  return std::optional<AgentDeferredMessage>(std::move(rows->front()));
}

global::Error Triggers::CreateWaitingDeferred(const context::Context& c, AgentDeferredMessage& row) const {
  row.State = std::string(kWaiting);
  row.CreatedAt = row.UpdatedAt = internal::NowMillis();
  return db_.WithContext(c).Insert(row);
}

global::Error Triggers::UpdateDeferredPayload(const context::Context& c, std::uint64_t id, const std::string& text,
                                              std::uint64_t connection, const std::string& model,
                                              const std::string& thinking) const {
  if (auto err = db::CheckFits<AgentDeferredMessage>("Model", model)) return err;
  if (auto err = db::CheckFits<AgentDeferredMessage>("Thinking", thinking)) return err;
  auto r = db_.WithContext(c).Exec(
      "UPDATE agent_deferred_messages SET text = ?, connection_id = ?, model = ?, thinking = ?, updated_at = ? "
      "WHERE id = ?",
      {text, connection, model, thinking, internal::NowMillis(), id});
  return r.ok() ? global::Error() : r.error();
}

global::Error Triggers::MarkDeferred(const context::Context& c, std::uint64_t id, std::string_view state) const {
  auto r = db_.WithContext(c).Exec(
      "UPDATE agent_deferred_messages SET state = ?, updated_at = ? WHERE id = ? AND state = ?",
      {std::string(state), internal::NowMillis(), id, std::string(kWaiting)});
  if (!r.ok()) return r.error();
  return *r == 1 ? global::Error() : ErrInvalidInput;
}

global::Error Triggers::RevertFiredDeferredToDropped(const context::Context& c, std::uint64_t id) const {
  auto r = db_.WithContext(c).Exec(
      "UPDATE agent_deferred_messages SET state = ?, updated_at = ? WHERE id = ? AND state = ?",
      {std::string(kDropped), internal::NowMillis(), id, std::string(kFired)});
  if (!r.ok()) return r.error();
  return *r == 1 ? global::Error() : ErrInvalidInput;
}

global::Result<std::vector<AgentDeferredMessage>> Triggers::WaitingDeferredFor(const context::Context& c,
                                                                               const std::string& trigger) const {
  return db_.WithContext(c).Find<AgentDeferredMessage>("trigger_session_id = ? AND state = ?",
                                                       {trigger, std::string(kWaiting)}, {.order = "id ASC"});
}

global::Result<std::vector<AgentDeferredMessage>> Triggers::ListWaitingDeferred(const context::Context& c) const {
  return db_.WithContext(c).Find<AgentDeferredMessage>("state = ?", {std::string(kWaiting)}, {.order = "id ASC"});
}

std::string Triggers::LastAssistantTail(const context::Context& c, const std::string& session,
                                        std::size_t limit) const {
  auto rows = db_.WithContext(c).Query(
      "SELECT data FROM agent_session_events WHERE session_id = ? AND type = ? ORDER BY seq DESC LIMIT 1",
      {session, std::string(agentcore::kAssistantMessage)});
  if (!rows.ok() || rows->empty()) return "";
  auto d = json::Parse(rows->rows[0][0].Text());
  if (!d.ok() || !d->is_object()) return "";
  std::string text = internal::Trim(json::StringOr(*d, "text"));
  if (text.size() <= limit) return text;
  return std::string(json::CutUTF8(text, limit)) + "…";
}

// ---- flow ----

void Triggers::ClearDraft(const context::Context& c, std::uint64_t user, const std::string& session) const {
  if (auto err = deps_.store->SessionDraftWithImages(c, user, session, "", {}))
    Log().Warnf("draft clear %s: %v", session, err);
}

void Triggers::SetStatus(const std::string& session, std::string_view status) const {
  if (Runner* r = GetRunner()) {
    r->SetStatus(session, status);
    return;
  }
  if (auto err = deps_.store->SessionStatus(context::Background(), session, status))
    Log().Errorf("set status: %v", err);
}

void Triggers::Notify(std::uint64_t user, const std::string& session, const std::string& body) const {
  Runner* r = GetRunner();
  if (r != nullptr && r->Notify)
    r->Notify(context::Background(), user, session, "completion", std::string(kDidNotRun), body);
}

std::pair<UserTurnResult, global::Error> Triggers::HandleUserTurn(const context::Context& c, std::uint64_t user,
                                                                  const std::string& session, const std::string& text,
                                                                  const SendOptions& o) {
  auto task = deps_.store->GetSession(c, user, session);
  if (!task.ok()) return {{}, task.error()};
  Runner* runner = GetRunner();
  if (task->ParentSessionID.empty() || task->TriggerOn.empty()) {
    if (runner == nullptr) return {{}, global::Error::New("run engine not available")};
    const SendOptions send{.ConnectionID = o.ConnectionID,
                           .Model = o.Model,
                           .Thinking = o.Thinking,
                           .Queue = o.Queue,
                           .Images = o.Images,
                           .SandboxMode = o.SandboxMode,
                           .Approvals = o.Approvals};
    auto [queued, err] = runner->SendMessageWithOptions(c, user, session, text, send);
    if (err) return {{}, err};
    ClearDraft(c, user, session);
    return {UserTurnResult{.queued = queued}, {}};
  }
  if (!o.Images.empty())
    return {{}, global::Errorf("image attachments are not supported on tasks parked on a trigger: %w", ErrInvalidInput)};
  auto overwrite = [&](const AgentDeferredMessage& row) {
    return UpdateDeferredPayload(c, row.ID, text, o.ConnectionID, o.Model, o.Thinking);
  };
  auto waiting = WaitingDeferred(c, session);
  if (!waiting.ok()) return {{}, waiting.error()};
  if (*waiting) {
    if (auto err = overwrite(**waiting)) return {{}, err};
    ClearDraft(c, user, session);
    return {UserTurnResult{.deferred = true}, {}};
  }
  AgentDeferredMessage row{.SessionID = session,
                           .UserID = user,
                           .TriggerSessionID = task->ParentSessionID,
                           .TriggerOn = task->TriggerOn,
                           .Text = text,
                           .ConnectionID = o.ConnectionID,
                           .Model = o.Model,
                           .Thinking = o.Thinking};
  if (auto err = CreateWaitingDeferred(c, row)) {
    if (!err.Is(db::kUniqueViolation)) return {{}, err};
    // Another request parked first: its row takes this message.
    auto winner = WaitingDeferred(c, session);
    if (!winner.ok() || !*winner) return {{}, err};
    if (auto uerr = overwrite(**winner)) return {{}, uerr};
  }
  ClearDraft(c, user, session);
  SetStatus(session, kStatusWaiting);
  if (auto trigger = deps_.store->SessionByAnyID(c, task->ParentSessionID); trigger.ok())
    EvaluateTriggers(trigger->ID, trigger->Status);
  auto latest = LatestDeferred(c, session);
  if (latest.ok() && *latest) {
    if ((*latest)->State == kFired) return {UserTurnResult{.immediate = true}, {}};
    if ((*latest)->State == kDropped || (*latest)->State == kCancelled) return {UserTurnResult{}, {}};
  }
  return {UserTurnResult{.deferred = true}, {}};
}

void Triggers::EvaluateTriggers(const std::string& trigger, std::string_view status) {
  if (!Evaluated(status)) return;
  const context::Context c = context::Background();
  auto rows = WaitingDeferredFor(c, trigger);
  if (!rows.ok()) {
    Log().Errorf("trigger waiters %s: %v", trigger, rows.error());
    return;
  }
  if (rows->empty()) return;
  std::string title;
  if (auto t = deps_.store->SessionByAnyID(c, trigger); t.ok()) title = t->Title;
  const std::string tail = LastAssistantTail(c, trigger, kTriggerTailBytes);
  Runner* runner = GetRunner();
  for (const AgentDeferredMessage& row : *rows) {
    if (Matches(row.TriggerOn, status)) {
      if (MarkDeferred(c, row.ID, kFired)) continue;
      const std::string text = OutcomePreamble(title, status, tail) + row.Text;
      // A fired message always runs as its row's own user.
      global::Error err = runner == nullptr ? global::Error::New("run engine not available")
                                            : runner->SendMessage(c, row.UserID, row.SessionID, text,
                                                                  row.ConnectionID, row.Model, row.Thinking);
      if (!err) continue;
      Log().Errorf("trigger fire %s → %s: %v", trigger, row.SessionID, err);
      if (RevertFiredDeferredToDropped(c, row.ID)) continue;
      SetStatus(row.SessionID, kStatusIdle);
      Notify(row.UserID, row.SessionID, std::string(kStaleBinding));
      continue;
    }
    if (MarkDeferred(c, row.ID, kDropped)) continue;
    SetStatus(row.SessionID, kStatusIdle);
    Notify(row.UserID, row.SessionID,
           global::Sprintf("'%s' finished with %s; the trigger was set to %s.", title, status,
                           ConditionWords(row.TriggerOn)));
  }
}

void Triggers::SweepTriggers() {
  const context::Context c = context::Background();
  auto rows = ListWaitingDeferred(c);
  if (!rows.ok()) {
    Log().Errorf("trigger sweep: %v", rows.error());
    return;
  }
  std::map<std::string, std::vector<const AgentDeferredMessage*>> by_trigger;
  std::vector<std::string> order;
  for (const auto& r : *rows) {
    auto& list = by_trigger[r.TriggerSessionID];
    if (list.empty()) order.push_back(r.TriggerSessionID);
    list.push_back(&r);
  }
  for (const std::string& trigger : order) {
    auto t = deps_.store->SessionByAnyID(c, trigger);
    if (t.ok()) {
      EvaluateTriggers(trigger, t->Status);
      continue;
    }
    for (const AgentDeferredMessage* r : by_trigger[trigger]) {
      Log().Warnf("trigger sweep: trigger %s gone, cancelling waiter %s", trigger, r->SessionID);
      if (MarkDeferred(c, r->ID, kCancelled)) continue;
      if (auto err = deps_.store->SessionStatus(c, r->SessionID, kStatusIdle)) Log().Errorf("set status: %v", err);
    }
  }
}

// ---- routes ----

global::Error Triggers::Mount(web::RouteGroup& api, const std::shared_ptr<Triggers>& self) {
  return web::Mount(api, std::weak_ptr<Triggers>(self), kRoutes);
}

bool Triggers::RouteRow(web::Ctx& c, std::uint64_t& user, std::string& session, AgentDeferredMessage& row) const {
  user = deps_.user ? deps_.user(c) : session::GetUserID(c);
  session = std::string(c.Param("id"));
  auto task = deps_.store->GetSession(c.Context(), user, session);
  if (!task.ok()) {
    ReplyStoreErr(c, task.error(), "Task not found.");
    return false;
  }
  auto waiting = WaitingDeferred(c.Context(), session);
  if (!waiting.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to read the trigger.", waiting.error());
    return false;
  }
  if (!*waiting) {
    Refuse(c, global::kCodeInvalidInput, "No pending trigger.");
    return false;
  }
  row = **waiting;
  return true;
}

void Triggers::RunNow(web::Ctx& c) {
  std::uint64_t user = 0;
  std::string session;
  AgentDeferredMessage row;
  if (!RouteRow(c, user, session, row)) return;
  if (MarkDeferred(c.Context(), row.ID, kFired)) return Refuse(c, global::kCodeInvalidInput, "Trigger already consumed.");
  ClearDraft(c.Context(), user, session);
  Runner* runner = GetRunner();
  global::Error err =
      runner == nullptr
          ? global::Error::New("run engine not available")
          : runner->SendMessageWithOptions(c.Context(), user, session, row.Text,
                                           {.ConnectionID = row.ConnectionID, .Model = row.Model, .Thinking = row.Thinking})
                .second;
  if (err) {
    if (!RevertFiredDeferredToDropped(context::Background(), row.ID)) {
      SetStatus(session, kStatusIdle);
      Notify(user, session, std::string(kStaleBinding));
    }
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start the run.", err);
  }
  c.SendJSON(std::string(global::kOkNullBody));
}

void Triggers::Cancel(web::Ctx& c) {
  std::uint64_t user = 0;
  std::string session;
  AgentDeferredMessage row;
  if (!RouteRow(c, user, session, row)) return;
  if (MarkDeferred(c.Context(), row.ID, kCancelled))
    return Refuse(c, global::kCodeInvalidInput, "Trigger already consumed.");
  ClearDraft(c.Context(), user, session);
  SetStatus(session, kStatusIdle);
  c.SendJSON(std::string(global::kOkNullBody));
}

}  // namespace agents
