#include "apps/whiteboard/agent.hpp"

#include <algorithm>

#include "apps/whiteboard/errors.hpp"
#include "apps/whiteboard/internal/rows.hpp"
#include "global/format.hpp"
#include "global/random.hpp"

namespace whiteboard {

// ---- rules ----

std::string FirstLabel(std::string_view label, std::string_view fallback) {
  std::string_view t = internal::Trim(label);
  if (t.empty()) t = fallback;
  return internal::CutCodePoints(std::string(t), kRunLabelChars);
}

std::string PreRunLabel(const std::string& label) {
  return "Before AI \u00b7 " + internal::CutCodePoints(label, kPreRunLabelChars);
}

std::string BoardURL(const std::string& board_id) { return "/views/whiteboard/b/" + board_id; }

std::string WriteSummary(const SubmitResult& result) {
  int added = 0, changed = 0, removed = 0;
  for (const json::Raw& raw : result.Records) {
    auto rec = json::Parse(raw.text);
    if (!rec.ok() || !rec->is_object()) continue;
    if (internal::IsDeletedRecord(*rec)) {
      ++removed;
      continue;
    }
    const json::Value* v = internal::Member(*rec, "version");
    if (v != nullptr && v->is_number() && v->get<double>() == 1) {
      ++added;
    } else {
      ++changed;
    }
  }
  std::vector<std::string> parts;
  if (added) parts.push_back(global::Sprintf("added %d", added));
  if (changed) parts.push_back(global::Sprintf("changed %d", changed));
  if (removed) parts.push_back(global::Sprintf("removed %d", removed));
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out + " elements";
}

// ---- rate window ----

bool RateWindow::Allow(const std::string& board_id, clk::TimePoint now) {
  const clk::TimePoint horizon = now - kAIWindow;
  std::lock_guard lock(mu_);
  // Boards with nothing left in the window go, so a board touched once is
  // not kept for good.
  for (auto it = times_.begin(); it != times_.end();) {
    if (it->first != board_id && (it->second.empty() || it->second.back() <= horizon)) {
      it = times_.erase(it);
    } else {
      ++it;
    }
  }
  auto& times = times_[board_id];
  std::erase_if(times, [&](clk::TimePoint t) { return t <= horizon; });
  if (times.size() >= static_cast<std::size_t>(kAIWritesPerWindow)) return false;
  times.push_back(now);
  return true;
}

std::size_t RateWindow::Boards() const {
  std::lock_guard lock(mu_);
  return times_.size();
}

// ---- run tracker ----

std::string RunTracker::Key(const std::string& session, const std::string& board_id) {
  std::string k = session;
  k.push_back('\0');
  return k + board_id;
}

void RunTracker::Arm(const RunPtr& run) {
  if (run->timer) ex_.Cancel(run->timer);
  std::weak_ptr<AgentRun> weak = run;
  run->timer = ex_.After(kRunIdle, [this, weak] {
    if (RunPtr r = weak.lock()) Expire(r);
  });
}

global::Result<RunPtr> RunTracker::Begin(const AIActor& actor, const Board& board,
                                         const std::function<global::Error()>& pre_run) {
  std::lock_guard lock(mu_);
  const std::string key = Key(actor.Session, board.ID);
  const clk::TimePoint now = ex_.Clock().Now();
  // Runs idle for a whole period go without an end event: their timers are
  // due and would find them replaced anyway.
  for (auto it = runs_.begin(); it != runs_.end();) {
    std::lock_guard run_lock(it->second->mu);
    if (now - it->second->last >= kRunIdle) {
      ex_.Cancel(it->second->timer);
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  if (auto it = runs_.find(key); it != runs_.end()) {
    std::lock_guard run_lock(it->second->mu);
    it->second->last = now;
    Arm(it->second);
    return it->second;
  }
  auto id = global::GenerateRandomString(12);
  if (!id.ok()) return global::Errorf("generate run id: %w", id.error());
  if (auto err = pre_run()) return global::Errorf("create pre-run checkpoint: %w", err);
  auto run = std::make_shared<AgentRun>();
  run->ID = *id;
  run->BoardID = board.ID;
  run->Session = actor.Session;
  run->Label = actor.Label;
  run->Source = actor.Source;
  {
    std::lock_guard run_lock(run->mu);
    run->last = now;
    Arm(run);
  }
  runs_[key] = run;
  if (on_event_) on_event_(*run, "started", actor.Label);
  return run;
}

void RunTracker::Touch(const RunPtr& run) {
  std::lock_guard lock(mu_);
  std::lock_guard run_lock(run->mu);
  run->last = ex_.Clock().Now();
  Arm(run);
}

void RunTracker::Expire(const RunPtr& run) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(Key(run->Session, run->BoardID));
  if (it == runs_.end() || it->second != run) return;
  runs_.erase(it);
  if (on_event_) on_event_(*run, "ended", run->Label);
}

std::size_t RunTracker::Runs() const {
  std::lock_guard lock(mu_);
  return runs_.size();
}

// ---- the desk ----

Agents::Agents(Service svc, const clk::Clock& clock, corert::Pool& pool, AgentOptions o)
    : svc_(std::move(svc)),
      clock_(clock),
      pool_(pool),
      opt_(std::move(o)),
      ex_(clock),
      tracker_(ex_, [this](const AgentRun& run, std::string_view status, const std::string& label) {
        if (status == "ended") live_.Drop(run.BoardID);
        EmitRun(run, status, label);
      }) {}

Agents::~Agents() { ex_.Stop(); }

global::Result<Board> Agents::BoardForWrite(std::uint64_t user_id, const std::string& board_id) const {
  auto board = svc_.FindBoard(svc_.Store(), board_id);
  if (!board.ok()) return board.error();
  if (!Service::CanRead(&*board, user_id)) return kBoardNotFound;
  if (board->DeletedAt) {
    return RequestError(global::Sprintf(
        "Board '%s' is in the trash \u2014 restore it first or use another board.", board->Name));
  }
  return board;
}

global::Error Agents::AIEditsAllowed(std::uint64_t user_id, const Board& board) const {
  if (opt_.allow_edits && !opt_.allow_edits(user_id)) {
    return RequestError("AI edits are turned off in Whiteboard settings.");
  }
  if (!board.AIEditsAllowed) return RequestError("AI edits are turned off for this board.");
  return {};
}

global::Result<GatePass> Agents::WriteGate(const AIActor& actor, const std::string& board_id) {
  auto board = BoardForWrite(actor.UserID, board_id);
  if (!board.ok()) return board.error();
  if (auto err = AIEditsAllowed(actor.UserID, *board)) return err;
  if (!window_.Allow(board_id, clock_.Now())) {
    return RequestError(global::Sprintf(
        "Too many AI writes on this board \u2014 at most %d per minute. Wait a moment and retry.",
        kAIWritesPerWindow));
  }
  auto run = tracker_.Begin(actor, *board, [&]() -> global::Error {
    CheckpointInput in{.Label = PreRunLabel(actor.Label),
                       .Named = false,
                       .Trigger = "agent",
                       .Actor = actor.Name(),
                       .Source = actor.Source,
                       .SessionRef = actor.Session};
    auto made = svc_.CreateCheckpoint(actor.UserID, board_id, in, global::Time::FromSys(clock_.Now()));
    return made.ok() ? global::Error{} : made.error();
  });
  if (!run.ok()) return run.error();
  return GatePass{.board = std::move(*board), .run = std::move(*run)};
}

global::Result<SubmitResult> Agents::ApplyAgentChanges(const AIActor& actor, const RunPtr& run,
                                                       const std::string& board_id, const std::string& label,
                                                       std::vector<ElementRecord> records) {
  if (records.empty()) {
    SubmitResult none;
    none.Actor = actor.Name();
    return none;
  }
  SubmitTx tx{.BaseRev = 0, .Label = label, .Origin = "ai", .Actor = actor.Name(), .Records = std::move(records)};
  auto result = svc_.SubmitChanges(actor.UserID, board_id, tx);
  if (!result.ok()) return result.error();
  tracker_.Touch(run);
  EmitAgentWrite(actor, run ? run->ID : "", board_id, label, *result);
  return result;
}

void Agents::EmitAgentWrite(const AIActor& actor, const std::string& run_id, const std::string& board_id,
                            const std::string& label, const SubmitResult& result) {
  if (result.Accepted.empty()) return;
  json::Value records = json::Value::array();
  for (const json::Raw& r : result.Records) {
    auto v = json::Parse(r.text);
    records.push_back(v.ok() ? std::move(*v) : json::Value());
  }
  if (opt_.sinks.room) {
    opt_.sinks.room(board_id, "whiteboard-changes",
                    {{"boardId", board_id},
                     {"rev", result.Rev},
                     {"actor", result.Actor},
                     {"origin", "ai"},
                     {"label", label},
                     {"runId", run_id},
                     {"records", std::move(records)}});
  }
  EmitPresence(board_id, actor.Label, result.Records);
  if (opt_.sinks.boards_updated) opt_.sinks.boards_updated(actor.UserID, board_id, true);
  if (opt_.sinks.app_log) {
    auto board = svc_.FindBoard(svc_.Store(), board_id);
    opt_.sinks.app_log(global::Sprintf("Whiteboard AI '%s' (%s) %s on '%s'", label, actor.Source,
                                       WriteSummary(result), board.ok() ? board->Name : board_id));
  }
}

void Agents::EmitPresence(const std::string& board_id, const std::string& label,
                          const std::vector<json::Raw>& records) const {
  if (records.empty() || !opt_.sinks.room) return;
  auto last = json::Parse(records.back().text);
  auto num = [&](const char* key) {
    if (!last.ok() || !last->is_object()) return 0.0;
    const json::Value* v = internal::Member(*last, key);
    return v != nullptr && v->is_number() ? v->get<double>() : 0.0;
  };
  const double x = num("x"), y = num("y"), w = num("width"), h = num("height");
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Now().time_since_epoch()).count();
  opt_.sinks.room(board_id, "whiteboard-presence",
                  {{"boardId", board_id},
                   {"kind", "agent"},
                   {"label", label},
                   {"at", at},
                   {"focus", {{"x", x + w / 2}, {"y", y + h / 2}}}});
}

void Agents::EmitRun(const AgentRun& run, std::string_view status, const std::string& actor_label) const {
  if (!opt_.sinks.room) return;
  opt_.sinks.room(run.BoardID, "whiteboard-agent-run",
                  {{"boardId", run.BoardID},
                   {"runId", run.ID},
                   {"actorLabel", actor_label},
                   {"source", run.Source},
                   {"status", std::string(status)}});
}

global::Result<std::pair<Board, std::vector<json::Value>>> Agents::AgentBoard(std::uint64_t user_id,
                                                                             const std::string& board_id) const {
  auto loaded = svc_.LoadBoard(user_id, board_id);
  if (!loaded.ok()) return loaded.error();
  std::vector<json::Value> records;
  records.reserve(loaded->Records.size());
  for (const json::Raw& r : loaded->Records) {
    auto v = json::Parse(r.text);
    if (!v.ok()) return global::Errorf("decode record: %w", v.error());
    records.push_back(std::move(*v));
  }
  return std::make_pair(std::move(loaded->Board), std::move(records));
}

}  // namespace whiteboard
