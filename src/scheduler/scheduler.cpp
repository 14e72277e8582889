#include "scheduler/scheduler.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <mutex>

#include "conf/config.hpp"
#include "db/dialect.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "scheduler/internal/log.hpp"
#include "scheduler/keys.hpp"

namespace scheduler {

using global::Error;
using global::Errorf;

const Error kTaskExists = Error::New("task already exists");
const Error kCallbackExists = Error::New("callback already exists");
const Error kTaskNotFound = Error::New("task not found");

void Task::Describe(rec::Record<Task>& r) {
  r.Name("scheduler.Task").Table("tasks");
  r.Field("ID", &Task::ID).Json("id").Column("id").PrimaryKey();
  r.Field("Name", &Task::Name).Json("name").Column("name");
  r.Field("Type", &Task::Type).Json("type").Column("type");
  r.Field("Status", &Task::Status).Json("status").Column("status");
  r.Field("CronPattern", &Task::CronPattern).Json("cron_pattern").Column("cron_pattern").OmitEmpty();
  r.Field("ScheduledAt", &Task::ScheduledAt).Json("scheduled_at").Column("scheduled_at").OmitEmpty();
  r.Field("LastRun", &Task::LastRun).Json("last_run").Column("last_run").OmitEmpty();
  r.Field("NextRun", &Task::NextRun).Json("next_run").Column("next_run").OmitEmpty();
  r.Field("MaxRetries", &Task::MaxRetries).Json("max_retries").Column("max_retries");
  r.Field("TimeoutSec", &Task::TimeoutSec).Json("timeout_sec").Column("timeout_sec");
  r.Field("UseLocking", &Task::UseLocking).Json("use_locking").Column("use_locking");
  r.Field("TaskFunc", &Task::TaskFunc).Json("task_func").Column("task_func").OmitEmpty();
  r.Field("Data", &Task::Data).Json("data").Column("data").JsonColumn().OmitEmpty();
  r.Field("CreatedAt", &Task::CreatedAt).Json("created_at").Column("created_at");
  r.Field("UpdatedAt", &Task::UpdatedAt).Json("updated_at").Column("updated_at");
  r.Field("AutoDestroy", &Task::AutoDestroy).Json("auto_destroy").Column("auto_destroy");
  r.Field("Immediate", &Task::Immediate).Json("immediate").Column("immediate");
}

void TaskLog::Describe(rec::Record<TaskLog>& r) {
  r.Name("scheduler.TaskLog").Table("task_logs");
  r.Field("ID", &TaskLog::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("TaskID", &TaskLog::TaskID).Json("task_id").Column("task_id").Index();
  r.Field("StartedAt", &TaskLog::StartedAt).Json("started_at").Column("started_at");
  r.Field("EndedAt", &TaskLog::EndedAt).Json("ended_at").Column("ended_at").OmitEmpty();
  r.Field("Success", &TaskLog::Success).Json("success").Column("success");
  r.Field("Error", &TaskLog::Error).Json("error").Column("error").OmitEmpty();
  r.Field("Retry", &TaskLog::Retry).Json("retry").Column("retry");
  r.Field("CreatedAt", &TaskLog::CreatedAt).Json("created_at").Column("created_at");
  r.Field("Marked", &TaskLog::Marked).Json("marked").Column("marked");
}

void LogPage::Describe(rec::Record<LogPage>& r) {
  r.Name("scheduler.LogPage");
  r.Field("Logs", &LogPage::Logs).Json("logs");
  r.Field("TotalCount", &LogPage::TotalCount).Json("totalCount");
  r.Field("Page", &LogPage::Page).Json("page");
  r.Field("TotalPages", &LogPage::TotalPages).Json("totalPages");
}

TaskOption WithTimeout(int seconds) {
  return [seconds](TaskConfig& c) { c.TimeoutSec = seconds; };
}
TaskOption WithLocking(bool on) {
  return [on](TaskConfig& c) { c.UseLocking = on; };
}
TaskOption WithData(TaskData data) {
  return [data = std::move(data)](TaskConfig& c) { c.Data = data; };
}
TaskOption WithImmediate(bool on) {
  return [on](TaskConfig& c) { c.Immediate = on; };
}
TaskOption WithMaxRetries(int retries) {
  return [retries](TaskConfig& c) { c.MaxRetries = retries; };
}
TaskOption WithAutodestroy(bool on) {
  return [on](TaskConfig& c) { c.Autodestroy = on; };
}

SchedulerOption WithMaxLogTTL(std::chrono::nanoseconds ttl) {
  return [ttl](Scheduler& s) { s.log_limits_.ttl = ttl; };
}
SchedulerOption WithMaxLogEntriesPerTask(std::int64_t n) {
  return [n](Scheduler& s) { s.log_limits_.entries_per_task = n; };
}

namespace {

TaskConfig ApplyOptions(const std::vector<TaskOption>& options) {
  TaskConfig c;
  for (const auto& o : options) {
    if (o) o(c);
  }
  return c;
}

Task NewTask(const std::string& id, const std::string& name, const TaskConfig& c) {
  Task t;
  t.ID = id;
  t.Name = name;
  t.Status = std::string(kStatusActive);
  t.MaxRetries = c.MaxRetries;
  t.TimeoutSec = c.TimeoutSec;
  t.UseLocking = c.UseLocking;
  t.Data = c.Data;
  t.AutoDestroy = c.Autodestroy;
  t.Immediate = c.Immediate;
  return t;
}

// The columns a caller may sort the log view by: those of `task_logs`.
bool IsLogColumn(std::string_view name) {
  for (const auto& f : rec::Info<TaskLog>().fields) {
    if (!f.column.name.empty() && f.column.name == name) return true;
  }
  return false;
}

}  // namespace

Scheduler::Scheduler(db::DB db, const std::vector<SchedulerOption>& options, SchedulerDeps deps)
    : db_(std::move(db)),
      database_(std::move(deps.database)),
      clock_(deps.clock != nullptr ? *deps.clock : clk::Default()),
      engine_({.clock = &clock_,
               .executor = deps.executor,
               .workers = deps.workers,
               .queue_capacity = deps.queue_capacity}) {
  for (const auto& o : options) {
    if (o) o(*this);
  }
  for (const rec::RecordInfo* info : {&rec::Info<Task>(), &rec::Info<TaskLog>()}) {
    if (auto err = db::Migrate(Db(), *info); err) {
      Log().Fatalf("Failed to migrate scheduler tables: %v", err);
      return;
    }
  }
  if (auto err = SetupLogCleanupTask(); err) Log().Errorf("Failed to set up log cleanup task: %v", err);
}

Scheduler::~Scheduler() { Stop(); }

std::unique_ptr<Scheduler> NewScheduler(db::DB db, const std::vector<SchedulerOption>& options, SchedulerDeps deps) {
  return std::make_unique<Scheduler>(std::move(db), options, deps);
}

global::Time Scheduler::Now() const { return global::Time::FromSys(clock_.Now()); }

db::DB Scheduler::Db() const { return database_ ? database_() : db_; }

void Scheduler::Stop() {
  std::vector<context::CancelFn> cancels;
  {
    std::unique_lock lk(mu_);
    for (auto& [id, cancel] : running_) {
      if (cancel) cancels.push_back(cancel);
    }
  }
  for (auto& c : cancels) c();
  engine_.Stop();
}

void Scheduler::WaitIdle() { engine_.WaitIdle(); }

global::Error Scheduler::RegisterCallback(const std::string& id, TaskCallback cb) {
  std::unique_lock lk(mu_);
  if (!callbacks_.try_emplace(id, std::move(cb)).second) return kCallbackExists;
  return {};
}

void Scheduler::AddListener(const std::string& id, TaskListener listener) {
  std::unique_lock lk(mu_);
  listeners_[id].push_back(std::move(listener));
}

global::Result<bool> Scheduler::HasTask(const std::string& id) const {
  auto n = Db().Count<Task>("id = ?", {id});
  if (!n.ok()) return n.error();
  return *n > 0;
}

global::Error Scheduler::Create(Task task) {
  auto has = HasTask(task.ID);
  if (!has.ok()) return Errorf("failed to check for existing task: %w", has.error());
  if (*has) return kTaskExists;
  task.CreatedAt = task.UpdatedAt = Now();
  if (auto err = Db().Insert(task); err) return err;
  if (auto err = ScheduleTask(task); err) {
    // No row stays without a schedule.
    if (auto del = Db().DeleteWhere<Task>("id = ?", {task.ID}); !del.ok()) {
      Log().Errorf("Failed to remove unschedulable task %s: %v", task.ID, del.error());
    }
    return err;
  }
  return {};
}

global::Error Scheduler::CreateOneTimeTask(const std::string& id, const std::string& name, const global::Time& at,
                                           const std::vector<TaskOption>& options) {
  Task t = NewTask(id, name, ApplyOptions(options));
  t.Type = std::string(kTypeOneTime);
  t.ScheduledAt = at.UTC();
  t.NextRun = at.UTC();
  return Create(std::move(t));
}

global::Error Scheduler::CreateRepeatingTask(const std::string& id, const std::string& name, const std::string& pattern,
                                             const std::vector<TaskOption>& options) {
  Task t = NewTask(id, name, ApplyOptions(options));
  t.Type = std::string(kTypeRepeating);
  t.CronPattern = pattern;
  t.AutoDestroy = false;
  return Create(std::move(t));
}

global::Error Scheduler::CreateRepeatingTaskWithInterval(const std::string& id, const std::string& name,
                                                         std::chrono::nanoseconds interval,
                                                         const std::vector<TaskOption>& options) {
  Task t = NewTask(id, name, ApplyOptions(options));
  t.Type = std::string(kTypeRepeating);
  t.CronPattern = std::string(kIntervalPrefix) + global::FormatDuration(interval);
  t.AutoDestroy = false;
  if (auto err = Create(t); err) return err;
  t.CreatedAt = t.UpdatedAt = Now();
  if (auto stored = Db().First<Task>("id = ?", {id}); stored.ok()) t = std::move(*stored);
  Notify(id, kEventCreated, rec::ToValue(t));
  return {};
}

global::Error Scheduler::ScheduleTask(const Task& task) {
  const std::string id = task.ID;
  auto fire = [this, id] { Fire(id); };
  global::Result<std::string> job = Error::New("unknown task type " + task.Type);
  if (task.Type == kTypeOneTime) {
    if (!task.ScheduledAt) return Error::New("scheduled_at is required for one-time tasks");
    const global::Time& at = *task.ScheduledAt;
    if (task.Immediate || at.IsZero() || at.Before(Now())) {
      job = engine_.AddOnce(std::nullopt, task.Name, fire);
    } else {
      job = engine_.AddOnce(at.ToSys(), task.Name, fire);
    }
  } else if (task.Type == kTypeRepeating) {
    const std::string& pattern = task.CronPattern;
    if (pattern.empty()) return Error::New("cron_pattern is required for repeating tasks");
    if (pattern.size() > kIntervalPrefix.size() && pattern.starts_with(kIntervalPrefix)) {
      const std::string rest = pattern.substr(kIntervalPrefix.size());
      auto every = ParseDuration(rest);
      if (!every.ok()) return Errorf("invalid interval pattern: %s", rest);
      job = engine_.AddInterval(*every, task.Name, {.immediate = task.Immediate}, fire);
    } else {
      job = engine_.AddCron(pattern, task.Name, {.immediate = task.Immediate}, fire);
    }
  }
  if (!job.ok()) return job.error();
  std::unique_lock lk(mu_);
  job_ids_[id] = *job;
  return {};
}

void Scheduler::Fire(const std::string& id) {
  {
    std::unique_lock lk(mu_);
    if (held_ > 0) {
      deferred_.insert(id);
      return;
    }
    ++firing_;
  }
  struct Ended {
    Scheduler* s;
    ~Ended() {
      std::unique_lock lk(s->mu_);
      if (--s->firing_ == 0) s->fired_cv_.notify_all();
    }
  } ended{this};
  LoadAndRun(id);
}

Scheduler::Held Scheduler::Hold(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  ++held_;
  const bool drained = fired_cv_.wait_for(lk, wait, [this] { return firing_ == 0; });
  return Held(this, drained);
}

Scheduler::Held::~Held() {
  if (s_ != nullptr) s_->Release();
}

void Scheduler::Release() {
  std::set<std::string> due;
  {
    std::unique_lock lk(mu_);
    if (--held_ == 0) due.swap(deferred_);
  }
  // Once each, whatever number of fires came meanwhile; a stopped engine
  // (the server ending) takes none.
  for (const auto& id : due) (void)engine_.AddOnce(std::nullopt, id, [this, id] { Fire(id); });
}

void Scheduler::LoadAndRun(const std::string& id) {
  auto task = Db().First<Task>("id = ?", {id});
  if (!task.ok()) {
    Log().Errorf("Failed to load task '%s': %v", id, task.error());
    return;
  }
  if (task->Status == kStatusPaused) return;
  if (task->UseLocking) {
    std::unique_lock lk(mu_);
    if (running_.contains(id)) {
      lk.unlock();
      Log().Warnf("Task %s is already running, skipping", id);
      return;
    }
    running_.emplace(id, context::CancelFn{});
  }
  ExecuteTask(*task);
}

void Scheduler::ExecuteTask(const Task& task) {
  const std::string& id = task.ID;
  TaskLog log;
  log.TaskID = id;
  log.StartedAt = log.CreatedAt = Now();
  const bool logged = !Db().Insert(log);  // a run goes on without its row

  TaskCallback cb;
  {
    std::shared_lock lk(mu_);
    if (auto it = callbacks_.find(id); it != callbacks_.end()) cb = it->second;
  }

  bool succeeded = false;
  for (int attempt = 0; attempt <= std::max(task.MaxRetries, 0); ++attempt) {
    log.Retry = attempt;
    if (logged) (void)Db().Update(log);
    auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(task.TimeoutSec), clock_);
    {
      std::unique_lock lk(mu_);
      running_[id] = cancel;
    }
    Notify(id, kEventStarted, rec::ToValue(log));

    Error err;
    if (cb) {
      try {
        err = cb(ctx, id, task.Data);
      } catch (const std::exception& e) {
        err = Errorf("task callback threw: %s", std::string(e.what()));
      } catch (...) {
        err = Error::New("task callback threw");
      }
    }
    {
      std::unique_lock lk(mu_);
      running_.erase(id);
    }
    // Cancelled by a pause or deletion rather than by its deadline.
    const bool stopped = ctx.IsDone() && ctx.Err().Is(global::errs::kCanceled);
    cancel();
    log.EndedAt = Now();
    if (!err) {
      succeeded = true;
      break;
    }
    log.Success = false;
    log.Error = err.Text();
    if (stopped) {
      // The owner stopped the task: no further attempts, and the status
      // the pause wrote stays.
      if (logged) (void)Db().Update(log);
      return;
    }
    if (attempt >= task.MaxRetries) {
      if (logged) (void)Db().Update(log);
      if (task.Type == kTypeOneTime) {
        if (auto r = Db().Exec("UPDATE tasks SET status = ?, updated_at = ? WHERE id = ?",
                              {std::string(kStatusFailed), Now(), id});
            !r.ok()) {
          Log().Errorf("Failed to update task %s: %v", id, r.error());
        }
      }
      Notify(id, kEventFailed, rec::ToValue(log));
      return;
    }
    Notify(id, kEventRetrying,
           json::Value{{"execution", rec::ToValue(log)}, {"retry", attempt + 1}, {"error", log.Error}});
  }
  if (!succeeded) return;

  log.Success = true;
  if (logged) (void)Db().Update(log);
  const global::Time now = Now();
  global::Result<std::int64_t> r = 0;
  if (task.Type == kTypeOneTime) {
    r = Db().Exec("UPDATE tasks SET last_run = ?, status = ?, updated_at = ? WHERE id = ?",
                 {now, std::string(kStatusCompleted), now, id});
  } else {
    r = Db().Exec("UPDATE tasks SET last_run = ?, updated_at = ? WHERE id = ?", {now, now, id});
  }
  if (!r.ok()) Log().Errorf("Failed to update task %s: %v", id, r.error());
  Notify(id, kEventCompleted, rec::ToValue(log));
  if (task.Type == kTypeOneTime && task.AutoDestroy) {
    if (auto err = DeleteTask(id); err) Log().Errorf("Failed to delete autodestroy task %s: %v", id, err);
  }
}

void Scheduler::Notify(const std::string& id, std::string_view event, const json::Value& payload) {
  std::vector<TaskListener> calls;
  {
    std::shared_lock lk(mu_);
    if (auto it = listeners_.find(id); it != listeners_.end()) calls = it->second;
    if (auto it = listeners_.find("*"); it != listeners_.end()) {
      calls.insert(calls.end(), it->second.begin(), it->second.end());
    }
  }
  if (calls.empty()) return;
  // One copy for every listener of this event.
  auto shared = std::make_shared<const json::Value>(payload);
  const std::string ev(event);
  for (auto& l : calls) {
    engine_.Post([l = std::move(l), id, ev, shared] { l(id, ev, *shared); });
  }
}

global::Error Scheduler::SetTaskImmediate(const std::string& id, bool immediate) {
  auto r = Db().Exec("UPDATE tasks SET immediate = ? WHERE id = ?", {immediate, id});
  return r.ok() ? Error{} : r.error();
}

global::Error Scheduler::RunTaskNow(const std::string& id) {
  std::string job;
  {
    std::shared_lock lk(mu_);
    auto it = job_ids_.find(id);
    if (it == job_ids_.end()) return Errorf("%w: %s", kTaskNotFound, id);
    job = it->second;
  }
  auto name = engine_.Name(job);
  if (!name) return {};
  Log().Infof("Task %s (%s) run immediately", id, *name);
  // The run happens when asked: a task paused now stays unrun even when the
  // queued fire would only start after a resume. The fire checks again.
  auto task = Db().First<Task>("id = ?", {id});
  if (task.ok() && task->Status == kStatusPaused) return {};
  engine_.RunNow(job);
  return {};
}

global::Error Scheduler::StoreStatus(const std::string& id, std::string_view status) {
  auto task = Db().First<Task>("id = ?", {id});
  if (!task.ok()) return task.error();
  auto r = Db().Exec("UPDATE tasks SET status = ?, updated_at = ? WHERE id = ?", {std::string(status), Now(), id});
  return r.ok() ? Error{} : r.error();
}

global::Error Scheduler::PauseTask(const std::string& id) {
  if (global::Error err = StoreStatus(id, kStatusPaused)) return err;
  context::CancelFn cancel;
  {
    std::unique_lock lk(mu_);
    auto it = running_.find(id);
    if (it != running_.end() && it->second) {
      cancel = std::move(it->second);
      running_.erase(it);
    }
  }
  if (cancel) {
    cancel();
    Notify(id, kEventCanceled, nullptr);
  }
  return {};
}

global::Error Scheduler::ResumeTask(const std::string& id) { return StoreStatus(id, kStatusActive); }

global::Error Scheduler::DeleteTask(const std::string& id) {
  context::CancelFn cancel;
  std::string job;
  {
    std::unique_lock lk(mu_);
    if (auto it = running_.find(id); it != running_.end() && it->second) {
      cancel = std::move(it->second);
      running_.erase(it);
    }
    if (auto it = job_ids_.find(id); it != job_ids_.end()) {
      job = std::move(it->second);
      job_ids_.erase(it);
    }
    callbacks_.erase(id);
  }
  if (cancel) cancel();
  // A one-shot job that already fired is no longer listed; nothing to do.
  if (!job.empty()) engine_.Remove(job);
  if (auto r = Db().DeleteWhere<TaskLog>("task_id = ?", {id}); !r.ok()) {
    Log().Errorf("Failed to delete logs for autodestroy task %s: %v", id, r.error());
  }
  if (auto r = Db().DeleteWhere<Task>("id = ?", {id}); !r.ok()) return r.error();
  Notify(id, kEventDeleted, nullptr);
  return {};
}

global::Result<LogPage> Scheduler::GetTaskLogs(const std::string& id, int page, int limit, std::string_view sort_by,
                                               std::string_view sort_dir) const {
  if (page <= 0) page = 1;
  if (limit <= 0) limit = 10;
  auto total = Db().Count<TaskLog>("task_id = ?", {id});
  if (!total.ok()) return total.error();
  // Names come from the table's own columns, never from the caller's text.
  const std::string column = IsLogColumn(sort_by) ? std::string(sort_by) : "created_at";
  std::string dir;
  for (char c : sort_dir) dir += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (dir != "ASC" && dir != "DESC") dir = "ASC";
  const std::string order = db::Quote(column) + " " + dir + ", " + db::Quote("id") + " " + dir;
  const std::int64_t offset = static_cast<std::int64_t>(limit) * (page - 1);
  LogPage out;
  out.TotalCount = *total;
  out.Page = page;
  out.TotalPages = static_cast<int>((*total + limit - 1) / limit);
  if (offset < *total) {
    auto rows = Db().Find<TaskLog>("task_id = ?", {id},
                                  {.order = order, .limit = limit, .offset = static_cast<int>(std::min<std::int64_t>(offset, INT_MAX))});
    if (!rows.ok()) return rows.error();
    out.Logs = std::move(*rows);
  }
  return out;
}

global::Result<std::vector<Task>> Scheduler::ListTasks() const { return Db().Find<Task>(); }

global::Error Scheduler::MarkLog(const std::string& id, std::uint64_t log_id, bool marked) {
  auto r = Db().Exec("UPDATE task_logs SET marked = ? WHERE id = ? AND task_id = ?", {marked, log_id, id});
  return r.ok() ? Error{} : r.error();
}

global::Error Scheduler::LoadExistingTasks() {
  auto tasks = Db().Find<Task>("status = ?", {std::string(kStatusActive)});
  if (!tasks.ok()) return tasks.error();
  for (const Task& t : *tasks) {
    {
      std::shared_lock lk(mu_);
      if (job_ids_.contains(t.ID)) continue;
    }
    if (auto err = ScheduleTask(t); err) Log().Errorf("Failed to reschedule task %s: %v", t.ID, err);
  }
  return {};
}

global::Error Scheduler::SetMaxLogTTL(std::chrono::nanoseconds ttl) {
  {
    std::unique_lock lk(mu_);
    log_limits_.ttl = ttl;
  }
  if (auto err = SetupLogCleanupTask(); err) Log().Errorf("Failed to set up log cleanup task: %v", err);
  return {};
}

global::Error Scheduler::SetMaxLogEntriesPerTask(std::int64_t n) {
  {
    std::unique_lock lk(mu_);
    log_limits_.entries_per_task = n;
  }
  if (auto err = SetupLogCleanupTask(); err) Log().Errorf("Failed to set up log cleanup task: %v", err);
  return {};
}

Scheduler::LogLimits Scheduler::CurrentLogLimits() const {
  std::shared_lock lk(mu_);
  return log_limits_;
}

global::Error Scheduler::SetupLogCleanupTask() {
  const auto [ttl, n] = CurrentLogLimits();
  const std::string id(kLogCleanupTaskID);
  if (ttl.count() <= 0 && n <= 0) return DeleteTask(id);
  {
    std::unique_lock lk(mu_);
    callbacks_.try_emplace(id, [this](const context::Context&, const std::string&, const TaskData&) {
      return CleanupOldLogs();
    });
  }
  auto has = HasTask(id);
  if (!has.ok()) return Errorf("failed to check for cleanup task: %w", has.error());
  if (*has) return {};
  return CreateRepeatingTask(id, "Clean up old task logs", std::string(kLogCleanupPattern), {WithLocking(true)});
}

global::Error Scheduler::CleanupOldLogs() {
  const auto [ttl, n] = CurrentLogLimits();
  std::int64_t total = 0;
  if (ttl.count() > 0) {
    const global::Time cutoff = Now().Add(-ttl);
    auto r = Db().DeleteWhere<TaskLog>("created_at < ?", {cutoff});
    if (!r.ok()) return Errorf("failed to delete old task logs: %w", r.error());
    Log().Infof("Deleted %d task logs older than %s", *r, cutoff.Format(global::kRFC3339));
    total += *r;
  }
  if (n > 0) {
    auto ids = Db().Query("SELECT DISTINCT task_id FROM task_logs");
    if (!ids.ok()) return Errorf("failed to get task IDs: %w", ids.error());
    for (const auto& row : ids->rows) {
      const std::string task_id = row[0].Text();
      auto count = Db().Count<TaskLog>("task_id = ?", {task_id});
      if (!count.ok()) {
        Log().Errorf("Failed to count logs for task %s: %v", task_id, count.error());
        continue;
      }
      if (*count <= n) continue;
      auto r = Db().Exec(
          "DELETE FROM task_logs WHERE task_id = ? AND id NOT IN "
          "(SELECT id FROM task_logs WHERE task_id = ? ORDER BY created_at DESC, id DESC LIMIT ?)",
          {task_id, task_id, n});
      if (!r.ok()) {
        Log().Errorf("Failed to delete excess logs for task %s: %v", task_id, r.error());
        continue;
      }
      Log().Infof("Deleted %d excess logs for task %s (keeping %d most recent)", *r, task_id, n);
      total += *r;
    }
  }
  if (total > 0) Log().Infof("Total task logs deleted: %d", total);
  return {};
}

global::Error CreateTaskRetrying(const std::function<global::Error()>& create, const CreateRetry& retry) {
  const clk::Clock& clock = retry.clock != nullptr ? *retry.clock : clk::Default();
  std::chrono::milliseconds wait = retry.first_wait;
  Error err;
  for (int n = 1;; ++n) {
    err = create();
    if (!err || err.Is(kTaskExists)) return {};
    if (n >= retry.tries || retry.stop.stop_requested()) return err;
    if (retry.on_retry) {
      retry.on_retry(err, n, wait);
    } else {
      Log().Warnf("Creating a scheduled task failed (try %d of %d): %v; trying again in %v", n, retry.tries, err,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
    }
    if (!clock.SleepFor(wait, retry.stop)) return err;
    wait = std::min(wait * 2, retry.max_wait);
  }
}

// ---- the main scheduler ----

struct State {
  std::mutex mu;
  std::unique_ptr<Scheduler> scheduler;
  std::atomic<Scheduler*> current{nullptr};

  ~State() {
    current.store(nullptr);
    scheduler.reset();
  }
};

namespace {
State& St() { return global::SlotOf<State>().Get(); }
}  // namespace

global::Installed<State> InstallState() { return global::Install<State>(); }

Scheduler* Main() { return St().current.load(std::memory_order_acquire); }

void EndMain() {
  State& st = St();
  std::unique_ptr<Scheduler> ended;
  {
    std::lock_guard lk(st.mu);
    st.current.store(nullptr, std::memory_order_release);
    ended = std::move(st.scheduler);
  }
  ended.reset();  // stops the engine and waits for running work
}

Scheduler* InitMain(SchedulerDeps deps) {
  State& st = St();
  std::lock_guard lk(st.mu);
  if (st.scheduler) return st.scheduler.get();
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  const std::int64_t hours = core.Get(0, kLogRetentionPeriod);
  const std::int64_t entries = core.Get(0, kLogMaxEntriesPerTask);
  // A restore closes the main handle and opens another: the scheduler
  // reads whichever is open at the moment, never the one it started on.
  if (!deps.database) deps.database = [] { return db::MainDB(); };
  st.scheduler = NewScheduler(db::MainDB(), {WithMaxLogTTL(std::chrono::hours(hours)), WithMaxLogEntriesPerTask(entries)},
                              std::move(deps));
  st.current.store(st.scheduler.get(), std::memory_order_release);

  events::Default().Subscribe<events::SettingChanged>([](const events::SettingChanged& ev) {
    Scheduler* s = Main();
    if (s == nullptr) return;
    conf::Config& cfg = conf::Instance(conf::kCoreAppID);
    if (ev.Key == cfg.FullKey(kLogRetentionPeriod.name)) {
      (void)s->SetMaxLogTTL(std::chrono::hours(cfg.Get(0, kLogRetentionPeriod)));
    } else if (ev.Key == cfg.FullKey(kLogMaxEntriesPerTask.name)) {
      (void)s->SetMaxLogEntriesPerTask(cfg.Get(0, kLogMaxEntriesPerTask));
    }
  });
  // No run starts on a database that is closing; the scheduler ends with
  // the server it was made for, so a later start makes a fresh one.
  events::Default().Subscribe<events::Shutdown>([](const events::Shutdown&) { EndMain(); });
  return st.scheduler.get();
}

global::Error LoadMainTasks() {
  Scheduler* s = Main();
  return s != nullptr ? s->LoadExistingTasks() : Error{};
}

}  // namespace scheduler
