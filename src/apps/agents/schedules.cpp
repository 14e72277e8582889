// Cron schedules of tasks over the process's task scheduler.

#include "apps/agents/schedules.hpp"

#include <map>

#include "apps/agents/durability_routes.hpp"
#include "apps/agents/internal/body.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/internal/store_util.hpp"
#include "apps/agents/internal/text.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/store.hpp"
#include "global/readjson.hpp"
#include "global/resp.hpp"
#include "scheduler/scheduler.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Log;

namespace {

constexpr std::string_view kPrefix = "agents:";
constexpr std::string_view kDisplayPrefix = "Agents: ";
// A cron pattern longer than its column cannot be a valid one.
constexpr std::size_t kCronMax = 64;

constexpr web::RouteOptions kBody = {.max_body = kTaskBodyMax};

constexpr web::Route<Schedules> kRoutes[] = {
    {"POST", "/sessions/{id:string}/schedule", &Schedules::Create, kBody},
    {"DELETE", "/sessions/{id:string}/schedule", &Schedules::Remove},
    {"GET", "/schedules", &Schedules::List},
};

void Fail(web::Ctx& c, std::string_view sentence, const global::Error& cause) {
  global::ReplyFail(c, Log(), global::kCodeInternal, sentence, cause);
}

}  // namespace

void AgentSchedule::Describe(rec::Record<AgentSchedule>& r) {
  r.Name("agents.AgentSchedule").Table("agent_schedules");
  r.Field("ID", &AgentSchedule::ID).Column("id").Size(64).PrimaryKey();
  r.Field("SessionID", &AgentSchedule::SessionID).Column("session_id").Size(64).Index();
  r.Field("UserID", &AgentSchedule::UserID).Column("user_id").Index();
  r.Field("Cron", &AgentSchedule::Cron).Column("cron").Size(64);
  r.Field("Prompt", &AgentSchedule::Prompt).Column("prompt").Type("TEXT");
  r.Field("TaskID", &AgentSchedule::TaskID).Column("task_id").Size(128);
  r.Field("CreatedAt", &AgentSchedule::CreatedAt).Column("created_at");
}

std::string ScheduleTaskID(std::string_view session) { return std::string(kPrefix) + std::string(session); }

Schedules::Schedules(Deps deps) : deps_(std::move(deps)), db_(deps_.store->DB()) {}

global::Error Schedules::Register(const std::string& task_id) {
  std::weak_ptr<const Schedules> weak = weak_from_this();
  return deps_.scheduler->RegisterCallback(
      task_id, [weak](const context::Context&, const std::string& id, const scheduler::TaskData&) -> global::Error {
        auto self = weak.lock();
        if (!self) return global::Error::New("agents app has ended");
        return self->Fire(id);
      });
}

global::Error Schedules::Fire(const std::string& task_id) const {
  // The row is read at every firing: the callback stays registered for the
  // process's life, while the row may have been removed or made anew.
  auto row = db_.First<AgentSchedule>("task_id = ?", {task_id});
  if (!row.ok()) return global::Errorf("schedule %s: %w", task_id, row.error());
  Runner* runner = deps_.runner ? deps_.runner() : nullptr;
  if (runner == nullptr) return global::Error::New("run engine not available");
  return runner->SendMessageWithOptions(context::Background(), row->UserID, row->SessionID, row->Prompt, {}).second;
}

global::Result<AgentSchedule> Schedules::ScheduleRun(const context::Context& c, std::uint64_t user,
                                                     const std::string& session, const std::string& cron,
                                                     const std::string& prompt) {
  auto task = deps_.store->GetSession(c, user, session);
  if (!task.ok()) return task.error();
  if (deps_.scheduler == nullptr) return global::Errorf("schedule task: %w", global::Error::New("no scheduler"));
  if (cron.size() > kCronMax) return global::Errorf("schedule task: %w", global::Error::New("cron pattern too long"));
  const std::string task_id = ScheduleTaskID(session);
  if (auto err = deps_.scheduler->CreateRepeatingTask(task_id, std::string(kDisplayPrefix) + task->Title, cron))
    return global::Errorf("schedule task: %w", err);
  // A callback left from an earlier schedule of the task in this process
  // serves the new row as well.
  if (auto err = Register(task_id); err && !err.Is(scheduler::kCallbackExists)) {
    (void)deps_.scheduler->DeleteTask(task_id);
    return global::Errorf("register schedule callback: %w", err);
  }
  AgentSchedule row{.ID = NewSessionID(),
                    .SessionID = session,
                    .UserID = user,
                    .Cron = cron,
                    .Prompt = prompt,
                    .TaskID = task_id,
                    .CreatedAt = internal::NowMillis()};
  if (auto err = db_.WithContext(c).Insert(row)) {
    (void)deps_.scheduler->DeleteTask(task_id);
    return err;
  }
  Log().Infof("scheduled session %s (%s cron %q)", session, task->Title, cron);
  return row;
}

global::Error Schedules::UnscheduleRun(const context::Context& c, std::uint64_t user, const std::string& session) {
  const db::DB h = db_.WithContext(c);
  auto row = h.First<AgentSchedule>("session_id = ? AND user_id = ?", {session, user});
  if (!row.ok()) return row.error();
  if (deps_.scheduler != nullptr)
    if (auto err = deps_.scheduler->DeleteTask(row->TaskID)) Log().Warnf("schedule task delete: %v", err);
  auto gone = h.DeleteWhere<AgentSchedule>("id = ?", {row->ID});
  return gone.ok() ? global::Error() : gone.error();
}

global::Result<std::vector<AgentSchedule>> Schedules::ListSchedules(const context::Context& c,
                                                                    std::uint64_t user) const {
  return db_.WithContext(c).Find<AgentSchedule>("user_id = ?", {user}, {.order = "created_at DESC, id DESC"});
}

void Schedules::RecoverSchedules() {
  if (deps_.scheduler == nullptr) return;
  auto rows = db_.Find<AgentSchedule>();
  if (!rows.ok()) {
    Log().Errorf("schedule recovery: load: %v", rows.error());
    return;
  }
  auto live = db_.Query("SELECT id, title FROM agent_sessions WHERE deleted_at IS NULL");
  if (!live.ok()) {
    Log().Errorf("schedule recovery: load sessions: %v", live.error());
    return;
  }
  std::map<std::string, std::string> titles;
  for (const auto& r : live->rows) titles[r[0].Text()] = r[1].Text();
  for (const AgentSchedule& row : *rows) {
    auto title = titles.find(row.SessionID);
    if (title == titles.end()) {
      if (auto gone = db_.DeleteWhere<AgentSchedule>("id = ?", {row.ID}); !gone.ok()) {
        Log().Warnf("schedule recovery: drop orphan %s: %v", row.ID, gone.error());
        continue;
      }
      // Its stored scheduler task would otherwise fire, without a callback,
      // at every moment of its pattern.
      if (auto has = deps_.scheduler->HasTask(row.TaskID); has.ok() && *has)
        if (auto err = deps_.scheduler->DeleteTask(row.TaskID))
          Log().Warnf("schedule recovery: drop orphan task %s: %v", row.TaskID, err);
      continue;
    }
    // The callback first: a stored task without one would fire nothing.
    if (auto err = Register(row.TaskID); err && !err.Is(scheduler::kCallbackExists)) {
      Log().Warnf("schedule recovery: callback %s: %v", row.TaskID, err);
      continue;
    }
    auto has = deps_.scheduler->HasTask(row.TaskID);
    if (!has.ok()) {
      Log().Warnf("schedule recovery: task check %s: %v", row.TaskID, has.error());
      continue;
    }
    if (*has) continue;
    if (auto err = deps_.scheduler->CreateRepeatingTask(row.TaskID, std::string(kDisplayPrefix) + title->second,
                                                        row.Cron);
        err && !err.Is(scheduler::kTaskExists))
      Log().Warnf("schedule recovery: task %s: %v", row.TaskID, err);
  }
}

void Schedules::PurgeSchedulesFor(const context::Context& c, const std::vector<std::string>& sessions) {
  if (sessions.empty()) return;
  const db::DB h = db_.WithContext(c);
  auto rows = h.Find<AgentSchedule>("session_id IN (?)", {db::Value(sessions)});
  if (!rows.ok()) {
    Log().Warnf("schedule purge: load: %v", rows.error());
    return;
  }
  for (const AgentSchedule& row : *rows) {
    if (auto gone = h.DeleteWhere<AgentSchedule>("id = ?", {row.ID}); !gone.ok()) {
      Log().Warnf("schedule purge: delete %s: %v", row.ID, gone.error());
      continue;
    }
    if (deps_.scheduler != nullptr)
      if (auto err = deps_.scheduler->DeleteTask(row.TaskID)) Log().Warnf("schedule purge: task %s: %v", row.TaskID, err);
  }
}

global::Error Schedules::Mount(web::RouteGroup& api, const std::shared_ptr<Schedules>& self) {
  return web::Mount(api, std::weak_ptr<Schedules>(self), kRoutes);
}

std::uint64_t Schedules::User(web::Ctx& c) const { return deps_.user ? deps_.user(c) : session::GetUserID(c); }

void Schedules::Create(web::Ctx& c) {
  json::Value b;
  if (!internal::Body(c, b)) return;
  const std::string cron = internal::Trim(json::StringOr(b, "cron"));
  const std::string prompt = internal::Trim(json::StringOr(b, "prompt"));
  if (cron.empty() || prompt.empty()) {
    c.SendJSON(global::FailBody(0, std::string("cron and prompt are required")));
    return;
  }
  if (prompt.size() > kSchedulePromptMax) {
    c.SendJSON(global::FailBody(global::kCodeInvalidInput, std::string("prompt is too long")));
    return;
  }
  auto row = ScheduleRun(c.Context(), User(c), std::string(c.Param("id")), cron, prompt);
  if (!row.ok()) return Fail(c, "Failed to schedule.", row.error());
  // Sent in the record's field order.
  c.SendJSON(global::OkBody(*row));
}

void Schedules::Remove(web::Ctx& c) {
  if (auto err = UnscheduleRun(c.Context(), User(c), std::string(c.Param("id"))))
    return Fail(c, "Failed to unschedule.", err);
  c.SendJSON(std::string(global::kOkNullBody));
}

void Schedules::List(web::Ctx& c) {
  auto rows = ListSchedules(c.Context(), User(c));
  if (!rows.ok()) return Fail(c, "Failed to list schedules.", rows.error());
  c.SendJSON(global::OkBody(*rows));
}

}  // namespace agents
