#pragma once
// The persistent task scheduler: one-time, cron and interval tasks stored
// in the main database, run with deadlines, retries and optional locking,
// each run recorded as a task log row, and life events for listeners.
//
// A part that wants work done later registers a callback under a task id
// and creates the task once; tasks survive restarts, callbacks do not, so
// the owner registers its callback again at every start:
//
//   scheduler::Scheduler* s = scheduler::Main();
//   (void)s->RegisterCallback("ddns-auto-update",
//       [](const context::Context& ctx, const std::string& id, const scheduler::TaskData& data) {
//         return UpdateAddress(ctx);
//       });
//   if (auto has = s->HasTask("ddns-auto-update"); has.ok() && !*has) {
//     (void)s->CreateRepeatingTaskWithInterval("ddns-auto-update", "Update DNS", std::chrono::minutes(5),
//                                              {scheduler::WithTimeout(60)});
//   }
//
// Create tasks during start-up (before LoadExistingTasks) or later; an
// existing id is refused with an error that is `kTaskExists`.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "global/time.hpp"
#include "scheduler/engine.hpp"

namespace scheduler {

/// Create... of an id that has a task already ("task already exists"); an
/// owner that creates its task at every start treats it as done.
extern const global::Error kTaskExists;
/// RegisterCallback of an id that has one ("callback already exists").
extern const global::Error kCallbackExists;
/// RunTaskNow of a task without a job in this process ("task not found: <id>").
extern const global::Error kTaskNotFound;

/// The parameters of a task, handed to its callback; stored as JSON text.
using TaskData = std::map<std::string, json::Value>;

using TaskType = std::string;
inline constexpr std::string_view kTypeOneTime = "one_time";
inline constexpr std::string_view kTypeRepeating = "repeating";

using TaskStatus = std::string;
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusFailed = "failed";

/// Life events of a task, with their payloads: "created" (the Task; interval
/// tasks only), "started", "completed" and "failed" (the TaskLog),
/// "retrying" ({"execution": TaskLog, "retry": n, "error": text}),
/// "canceled" and "deleted" (null).
using TaskEvent = std::string;
inline constexpr std::string_view kEventCreated = "created";
inline constexpr std::string_view kEventStarted = "started";
inline constexpr std::string_view kEventRetrying = "retrying";
inline constexpr std::string_view kEventCompleted = "completed";
inline constexpr std::string_view kEventFailed = "failed";
inline constexpr std::string_view kEventCanceled = "canceled";
inline constexpr std::string_view kEventDeleted = "deleted";

/// The id and pattern of the scheduler's own hourly log retention task.
inline constexpr std::string_view kLogCleanupTaskID = "scheduler-log-cleanup";
inline constexpr std::string_view kLogCleanupPattern = "0 * * * *";
/// Prefix of the stored pattern of interval tasks ("interval:1m30s").
inline constexpr std::string_view kIntervalPrefix = "interval:";

/// One task, table `tasks`.
struct Task {
  std::string ID;
  std::string Name;
  TaskType Type;
  TaskStatus Status;
  std::string CronPattern;                  // repeating tasks
  std::optional<global::Time> ScheduledAt;  // one-time tasks
  std::optional<global::Time> LastRun;      // last successful run
  std::optional<global::Time> NextRun;      // one-time tasks: the run moment
  int MaxRetries = 0;
  int TimeoutSec = 300;
  bool UseLocking = false;
  std::string TaskFunc;  // reserved
  TaskData Data;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  bool AutoDestroy = false;
  bool Immediate = false;

  static void Describe(rec::Record<Task>& r);
};

/// One run of a task (not one attempt), table `task_logs`.
struct TaskLog {
  std::uint64_t ID = 0;
  std::string TaskID;
  global::Time StartedAt;
  std::optional<global::Time> EndedAt;
  bool Success = false;
  std::string Error;  // the latest failed attempt's text
  int Retry = 0;      // the current or last attempt, 0 for the first
  global::Time CreatedAt;
  bool Marked = false;

  static void Describe(rec::Record<TaskLog>& r);
};

/// One page of a task's logs.
struct LogPage {
  std::vector<TaskLog> Logs;
  std::int64_t TotalCount = 0;
  int Page = 0;
  int TotalPages = 0;

  static void Describe(rec::Record<LogPage>& r);
};

/// What a task is created with.
struct TaskConfig {
  int MaxRetries = 0;
  int TimeoutSec = 300;
  bool UseLocking = false;
  TaskData Data;
  bool Autodestroy = false;
  bool Immediate = false;
};

using TaskOption = std::function<void(TaskConfig&)>;

/// Deadline of each attempt in seconds (0: already expired).
TaskOption WithTimeout(int seconds);
/// Skip a fire while a run of the same task is in progress.
TaskOption WithLocking(bool on);
TaskOption WithData(TaskData data);
/// Also run once at once whenever the task is scheduled.
TaskOption WithImmediate(bool on);
/// Further attempts after a failed attempt within one run.
TaskOption WithMaxRetries(int retries);
/// A one-time task deletes itself (row and logs) after a successful run.
TaskOption WithAutodestroy(bool on);

/// The work of a task. `ctx` carries the attempt's deadline and is
/// cancelled when the task is paused or deleted; the run waits for the
/// callback to return either way. An error fails the attempt; an exception
/// counts as a failed attempt too.
using TaskCallback =
    std::function<global::Error(const context::Context& ctx, const std::string& task_id, const TaskData& data)>;

/// Receives task events; runs on the scheduler's listener queue, one call
/// at a time in the order the events happened.
using TaskListener = std::function<void(const std::string& task_id, const TaskEvent& event, const json::Value& payload)>;

class Scheduler;
using SchedulerOption = std::function<void(Scheduler&)>;

/// Log rows older than `ttl` are deleted hourly (0: kept).
SchedulerOption WithMaxLogTTL(std::chrono::nanoseconds ttl);
/// Each task keeps at most its `n` newest log rows (0: no limit).
SchedulerOption WithMaxLogEntriesPerTask(std::int64_t n);

/// What a scheduler runs on besides its database.
struct SchedulerDeps {
  /// Null: clk::Default(). Must outlive the scheduler.
  const clk::Clock* clock = nullptr;
  /// The server's shared timers, which time the tasks when their clock is
  /// the scheduler's (EngineOptions). Must outlive the scheduler.
  concurrency::Executor* executor = nullptr;
  std::size_t workers = 16;
  std::size_t queue_capacity = 10'000;
  /// Empty: the tables are read through the handle given. Otherwise asked
  /// for the handle at every use, for a database whose handle is replaced
  /// while the scheduler runs (the main one, after a restore).
  std::function<db::DB()> database;
};

/// Thread-safe. Callbacks and listeners run without any scheduler lock held
/// and may call the scheduler. Ends its engine (no further fires; running
/// callbacks are cancelled and awaited) when destroyed.
class Scheduler {
 public:
  Scheduler(db::DB db, const std::vector<SchedulerOption>& options, SchedulerDeps deps);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  /// `kCallbackExists` when `id` has one (the first stays).
  global::Error RegisterCallback(const std::string& id, TaskCallback cb);
  /// Adds a listener for one task id or "*" for all; never removed.
  void AddListener(const std::string& id, TaskListener listener);

  global::Error CreateOneTimeTask(const std::string& id, const std::string& name, const global::Time& at,
                                  const std::vector<TaskOption>& options = {});
  global::Error CreateRepeatingTask(const std::string& id, const std::string& name, const std::string& pattern,
                                    const std::vector<TaskOption>& options = {});
  global::Error CreateRepeatingTaskWithInterval(const std::string& id, const std::string& name,
                                                std::chrono::nanoseconds interval,
                                                const std::vector<TaskOption>& options = {});
  global::Result<bool> HasTask(const std::string& id) const;
  /// Writes the flag only; it takes effect when the task is next scheduled.
  global::Error SetTaskImmediate(const std::string& id, bool immediate);
  /// "task not found: <id>", wrapping kTaskNotFound, when the task has no
  /// job in this process.
  global::Error RunTaskNow(const std::string& id);
  global::Error PauseTask(const std::string& id);
  global::Error ResumeTask(const std::string& id);
  global::Error DeleteTask(const std::string& id);
  global::Result<LogPage> GetTaskLogs(const std::string& id, int page, int limit, std::string_view sort_by,
                                      std::string_view sort_dir) const;
  global::Result<std::vector<Task>> ListTasks() const;
  /// Schedules every stored active task that has no job in this process.
  global::Error LoadExistingTasks();
  global::Error SetMaxLogTTL(std::chrono::nanoseconds ttl);
  global::Error SetMaxLogEntriesPerTask(std::int64_t n);

  /// Sets `marked` on the log row `log_id` of task `id` (none: nothing).
  global::Error MarkLog(const std::string& id, std::uint64_t log_id, bool marked);

  /// Keeps fires from starting while it lives (see Hold).
  class Held {
   public:
    Held(Held&& o) noexcept : s_(std::exchange(o.s_, nullptr)), drained_(o.drained_) {}
    Held& operator=(Held&&) = delete;
    ~Held();
    /// Whether the fires already started had ended when Hold returned.
    bool drained() const { return drained_; }

   private:
    friend class Scheduler;
    Held(Scheduler* s, bool drained) : s_(s), drained_(drained) {}
    Scheduler* s_;
    bool drained_;
  };
  /// For swapping the database under the scheduler: no fire starts while
  /// the returned guard lives; each task that came due meanwhile (timed or
  /// run now) runs once when the last guard ends. Waits up to `wait` for
  /// fires already started to end. Not from a task callback (its own fire
  /// cannot end first); the guard must end before the scheduler.
  [[nodiscard]] Held Hold(std::chrono::milliseconds wait);

  /// Blocks until nothing is due or running. For tests and benchmarks.
  void WaitIdle();
  /// Ends timing and waits for running work; further fires do nothing.
  void Stop();

 private:
  friend SchedulerOption WithMaxLogTTL(std::chrono::nanoseconds);
  friend SchedulerOption WithMaxLogEntriesPerTask(std::int64_t);

  global::Error Create(Task task);
  global::Error ScheduleTask(const Task& task);
  void Fire(const std::string& id);
  void LoadAndRun(const std::string& id);
  void Release();
  void ExecuteTask(const Task& task);
  void Notify(const std::string& id, std::string_view event, const json::Value& payload);
  global::Error SetupLogCleanupTask();
  global::Error CleanupOldLogs();
  global::Time Now() const;
  // How long task logs are kept and how many per task (0: no limit).
  struct LogLimits {
    std::chrono::nanoseconds ttl = std::chrono::hours(24 * 30);
    std::int64_t entries_per_task = 0;
  };
  // A copy of the log limits, read under the lock.
  LogLimits CurrentLogLimits() const;
  // Stores `status` for task `id`; fails when there is no such task.
  global::Error StoreStatus(const std::string& id, std::string_view status);
  // The handle to use now: from `database_` when set, else `db_`.
  db::DB Db() const;

  db::DB db_;
  std::function<db::DB()> database_;
  const clk::Clock& clock_;

  mutable std::shared_mutex mu_;
  std::map<std::string, TaskCallback> callbacks_;
  std::map<std::string, std::vector<TaskListener>> listeners_;
  // The cancel function of the attempt in progress, or empty for the
  // marker the locking check enters.
  std::map<std::string, context::CancelFn> running_;
  std::map<std::string, std::string> job_ids_;
  int held_ = 0;              // guards of Hold alive
  std::size_t firing_ = 0;    // fires started and not yet ended
  std::set<std::string> deferred_;  // tasks that came due while held
  std::condition_variable_any fired_cv_;
  LogLimits log_limits_;

  Engine engine_;  // last: ends first, while the members above still exist
};

/// NewScheduler: the tables are created or extended (a failure is fatal),
/// the options applied, the engine started and the log cleanup task set up.
std::unique_ptr<Scheduler> NewScheduler(db::DB db, const std::vector<SchedulerOption>& options = {},
                                        SchedulerDeps deps = {});

/// How CreateTaskRetrying waits between tries.
struct CreateRetry {
  /// Null: clk::Default().
  const clk::Clock* clock = nullptr;
  /// Ends the waiting early; the last error is returned.
  std::stop_token stop;
  int tries = 8;
  std::chrono::milliseconds first_wait{250};
  std::chrono::milliseconds max_wait{8000};
  /// Told of each failed try that another follows, with the wait before it;
  /// without one, each such try is logged as a warning.
  std::function<void(const global::Error& err, int try_number, std::chrono::milliseconds wait)> on_retry;
};

/// Runs `create` (a Create... call of a scheduler) until it succeeds or
/// answers `kTaskExists` (success: the task is kept from an earlier
/// run), waiting on the clock between failed tries, the wait doubling from
/// `first_wait` up to `max_wait`. Start-up's other writers may hold the main
/// database's write lock for longer than a statement waits for it; a task
/// that its owner needs is worth waiting for. Returns the last error when
/// every try failed or the stop was requested. Blocks the calling thread:
/// for start-up and background work, never a request.
global::Error CreateTaskRetrying(const std::function<global::Error()>& create, const CreateRetry& retry = {});

// ---- the main scheduler of the process ----

/// The main scheduler; null until InitMain ran (and after it ended).
Scheduler* Main();
/// Makes the main scheduler on the main database (the handle open at each
/// use, unless `deps.database` says otherwise) with the retention taken
/// from the core settings "scheduler.logs.retentionPeriod" (hours) and
/// "scheduler.logs.maxEntriesPerTask", and follows changes of both. Once
/// per installed state; a second call returns the first scheduler.
Scheduler* InitMain(SchedulerDeps deps = {});
/// Ends the main scheduler (the server's shutdown does): no further fires,
/// running callbacks cancelled and awaited; Main() is null afterwards.
void EndMain();
/// LoadExistingTasks of the main scheduler (none: nothing).
global::Error LoadMainTasks();

/// The main scheduler's slot.
struct State;
/// A fresh state with no scheduler, installed until the owner ends; ending
/// it ends the scheduler. End it before the main database.
global::Installed<State> InstallState();

}  // namespace scheduler
