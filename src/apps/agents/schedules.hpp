#pragma once
// Cron schedules of tasks: at every firing the schedule's prompt is sent to
// its task as if the owner had typed it. A schedule is a row of the app's
// store and a repeating task "agents:<task id>" of the process's task
// scheduler; the callback of that task reads the row when it fires, so a
// task removed and scheduled again in one process fires its new prompt.
//
//   auto sched = std::make_shared<agents::Schedules>(agents::Schedules::Deps{
//       .store = &store, .scheduler = scheduler::Main(), .runner = [&app] { return app.GetRunner(); }});
//   sched->RecoverSchedules();                      // once at start
//   auto row = sched->ScheduleRun(c, user, task, "*/5 * * * *", "check the build");
//   if (auto err = agents::Schedules::Mount(api, sched)) ...

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"

namespace scheduler {
class Scheduler;
}

namespace web {
class Ctx;
class RouteGroup;
}  // namespace web

namespace agents {

class Store;
class Runner;

/// One cron schedule of a task (table "agent_schedules"); its JSON keys are
/// the field names.
struct AgentSchedule {
  std::string ID;
  std::string SessionID;
  std::uint64_t UserID = 0;
  std::string Cron;
  std::string Prompt;
  std::string TaskID;
  std::int64_t CreatedAt = 0;
  static void Describe(rec::Record<AgentSchedule>& r);
};

/// The scheduler task of a task's schedule: "agents:" + the task's ID.
std::string ScheduleTaskID(std::string_view session);

/// The longest prompt a schedule keeps.
inline constexpr std::size_t kSchedulePromptMax = 64 * 1024;

class Schedules : public std::enable_shared_from_this<Schedules> {
 public:
  struct Deps {
    Store* store = nullptr;
    /// Null: nothing can be scheduled (every call fails, recovery does nothing).
    scheduler::Scheduler* scheduler = nullptr;
    /// The run engine as it is when a schedule fires (may be null then).
    std::function<Runner*()> runner;
    /// The signed-in user of a request; the cookie session's when empty.
    std::function<std::uint64_t(web::Ctx&)> user;
  };
  explicit Schedules(Deps deps);

  /// Creates the task's scheduler task, its callback and the row; the
  /// scheduler task is deleted again when a later step fails. Errors: the
  /// store's for an unknown task, "schedule task: %w" (a bad pattern, a
  /// task that has a schedule already), "register schedule callback: %w".
  global::Result<AgentSchedule> ScheduleRun(const context::Context& c, std::uint64_t user, const std::string& session,
                                            const std::string& cron, const std::string& prompt);
  /// Removes the task's first schedule row and its scheduler task; the
  /// store's not-found error when it has none.
  global::Error UnscheduleRun(const context::Context& c, std::uint64_t user, const std::string& session);
  /// The user's schedules, newest first.
  global::Result<std::vector<AgentSchedule>> ListSchedules(const context::Context& c, std::uint64_t user) const;
  /// At start: drops the rows of missing or deleted tasks, registers each
  /// row's callback and creates again the scheduler tasks that are gone.
  /// Problems are logged, never returned.
  void RecoverSchedules();
  /// After tasks were deleted: their rows and scheduler tasks go.
  void PurgeSchedulesFor(const context::Context& c, const std::vector<std::string>& sessions);

  /// POST and DELETE /sessions/{id}/schedule, GET /schedules.
  static global::Error Mount(web::RouteGroup& api, const std::shared_ptr<Schedules>& self);
  void Create(web::Ctx& c);
  void Remove(web::Ctx& c);
  void List(web::Ctx& c);

 private:
  global::Error Register(const std::string& task_id);
  global::Error Fire(const std::string& task_id) const;
  std::uint64_t User(web::Ctx& c) const;

  Deps deps_;
  db::DB db_;
};

}  // namespace agents
