#include <charconv>

#include "aijobs/aijobs.hpp"
#include "aijobs/internal/log.hpp"
#include "db/owned.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "scheduler/cron.hpp"

namespace aijobs {

using global::Errorf;
using internal::Log;

namespace {

global::Error NotFound(const global::Error& cause) { return Errorf("aijob not found: %w", cause); }

// The matching run with the highest ID; errs::kNotFound when none matches.
global::Result<Run> Newest(const db::DB& h, std::string_view where, const db::Args& args) {
  auto rows = h.Find<Run>(where, args, {.order = "id DESC", .limit = 1});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return global::errs::kNotFound;
  return std::move(rows->front());
}

}  // namespace

std::string TaskID(std::uint64_t job_id) { return std::string(kTaskPrefix) + std::to_string(job_id); }

global::Result<std::uint64_t> JobIDFromTask(std::string_view task_id) {
  std::uint64_t id = 0;
  if (task_id.size() > kTaskPrefix.size()) {
    const std::string_view rest = task_id.substr(kTaskPrefix.size());
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (ec != std::errc()) id = 0;
  }
  if (id == 0) return Errorf("cannot extract job ID from task %s", task_id);
  return id;
}

Manager::Manager(ManagerOptions options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : clk::Default()),
      pool_(std::make_unique<concurrency::WorkerPool>(options_.workers, 1024)) {
  auto [root, cancel] = context::WithCancel(context::Background());
  root_ = std::move(root);
  cancel_root_ = std::move(cancel);
}

Manager::~Manager() {
  cancel_root_();
  pool_->Stop();
}

db::DB Manager::Database() const { return options_.database ? options_.database : db::MainDB(); }

scheduler::Scheduler* Manager::Scheduler() const {
  return options_.scheduler != nullptr ? options_.scheduler : scheduler::Main();
}

global::Result<Job> Manager::CreateJob(Job job) {
  if (job.Name.empty()) return global::Error::New("job name is required");
  if (job.Prompt.empty()) return global::Error::New("job prompt is required");
  if (job.ScheduleType.empty()) job.ScheduleType = std::string(kScheduleManual);
  if (job.Source.empty()) job.Source = "user";
  job.ID = 0;
  job.CreatedAt = job.UpdatedAt = global::Time::FromSys(clock_.Now()).UTC();
  if (auto err = Database().Insert(job)) return Errorf("failed to create aijob: %w", err);
  if (auto err = BindSchedule(job)) Log().Errorf("failed to sync scheduler task for job %d: %v", job.ID, err);
  return job;
}

global::Result<Job> Manager::Get(std::uint64_t job_id, std::uint64_t user_id) const {
  auto job = Database().First<Job>("id = ? AND user_id = ?", {job_id, user_id});
  if (!job.ok()) return NotFound(job.error());
  return job;
}

global::Result<Job> Manager::Update(std::uint64_t job_id, std::uint64_t user_id, const Job& values) {
  auto stored = Get(job_id, user_id);
  if (!stored.ok()) return stored.error();
  Job job = values;
  job.ID = stored->ID;
  job.UserID = stored->UserID;
  job.LastRunID = stored->LastRunID;
  job.Source = stored->Source;
  job.BuiltinKey = stored->BuiltinKey;
  job.CreatedAt = stored->CreatedAt;
  job.UpdatedAt = global::Time::FromSys(clock_.Now()).UTC();
  auto n = Database().Update(job);
  if (!n.ok()) return Errorf("failed to update aijob: %w", n.error());
  if (auto err = BindSchedule(job)) Log().Errorf("failed to sync scheduler task for job %d: %v", job.ID, err);
  return job;
}

global::Error Manager::Delete(std::uint64_t job_id, std::uint64_t user_id) {
  auto job = Get(job_id, user_id);
  if (!job.ok()) return job.error();
  if (scheduler::Scheduler* s = Scheduler()) {
    const std::string task = TaskID(job_id);
    if (auto has = s->HasTask(task); has.ok() && *has) {
      if (auto err = s->DeleteTask(task)) Log().Errorf("failed to delete scheduler task %s: %v", task, err);
    }
  }
  db::DB h = Database();
  if (auto n = h.DeleteWhere<Run>("job_id = ?", {job_id}); !n.ok()) {
    Log().Errorf("failed to delete runs for job %d: %v", job_id, n.error());
  }
  if (auto n = h.DeleteWhere<Job>("id = ? AND user_id = ?", {job_id, user_id}); !n.ok()) {
    return Errorf("failed to delete aijob: %w", n.error());
  }
  return {};
}

global::Result<Run> Manager::StartRun(const Job& job) {
  Run run{.JobID = job.ID, .UserID = job.UserID, .Status = std::string(kRunRunning),
          .StartedAt = global::Time::FromSys(clock_.Now()).UTC()};
  db::DB h = Database();
  if (auto err = h.Insert(run)) return Errorf("failed to create aijob run: %w", err);
  Job last = job;
  last.LastRunID = run.ID;
  constexpr std::string_view kFields[] = {"LastRunID"};
  if (auto n = db::UpdateFields(h, last, kFields); !n.ok()) {
    Log().Errorf("failed to record last run of job %d: %v", job.ID, n.error());
  }
  return run;
}

global::Error Manager::Execute(const context::Context& ctx, const Job& job, Run& run) {
  if (options_.execute) return options_.execute(ctx, job, run);
  return RunJob(ctx, job, run);
}

global::Result<std::uint64_t> Manager::TriggerRun(std::uint64_t job_id, std::uint64_t user_id) {
  auto job = Get(job_id, user_id);
  if (!job.ok()) return job.error();
  auto run = StartRun(*job);
  if (!run.ok()) return run.error();
  const std::uint64_t run_id = run->ID;
  auto [ctx, cancel] = context::WithCancel(root_);
  {
    std::lock_guard lk(mu_);
    cancels_[run_id] = cancel;
  }
  auto work = [this, ctx = ctx, job = *job, run = *run]() mutable {
    (void)Execute(ctx, job, run);
    ReleaseCancel(run.ID);
  };
  if (!pool_->Submit(std::function<void()>(std::move(work)))) {
    {
      std::lock_guard lk(mu_);
      cancels_.erase(run_id);
    }
    cancel();
    Run failed = *run;
    failed.Status = std::string(kRunFailed);
    failed.Error = "too many runs waiting";
    failed.CompletedAt = global::Time::FromSys(clock_.Now()).UTC();
    (void)Database().Update(failed);
    return Errorf("failed to start aijob run: %s", failed.Error);
  }
  return run_id;
}

global::Error Manager::CancelRun(std::uint64_t job_id, std::uint64_t user_id) {
  auto job = Get(job_id, user_id);
  if (!job.ok()) return job.error();
  auto run = Newest(Database(), "job_id = ? AND status = ?", {job_id, std::string(kRunRunning)});
  if (!run.ok()) return Errorf("no active run for aijob %d: %w", job_id, run.error());
  context::CancelFn cancel;
  {
    std::lock_guard lk(mu_);
    if (auto it = cancels_.find(run->ID); it != cancels_.end()) {
      cancel = std::move(it->second);
      cancels_.erase(it);
    }
  }
  if (cancel) cancel();
  return {};
}

global::Error Manager::RunByID(const context::Context& ctx, std::uint64_t job_id) {
  auto job = Database().First<Job>("id = ?", {job_id});
  if (!job.ok()) return Errorf("aijob %d not found: %w", job_id, job.error());
  auto run = StartRun(*job);
  if (!run.ok()) return run.error();
  return Execute(ctx, *job, *run);
}

global::Result<Manager::RunPage> Manager::ListRuns(std::uint64_t job_id, std::uint64_t user_id, int limit,
                                                   int offset) const {
  auto job = Get(job_id, user_id);
  if (!job.ok()) return job.error();
  if (limit < 1 || limit > 100) limit = 20;
  if (offset < 0) offset = 0;
  db::DB h = Database();
  RunPage page;
  auto total = h.Count<Run>("job_id = ?", {job_id});
  if (!total.ok()) return Errorf("failed to list aijob runs: %w", total.error());
  page.total = *total;
  auto runs = h.Find<Run>("job_id = ?", {job_id}, {.order = "id DESC", .limit = limit, .offset = offset});
  if (!runs.ok()) return Errorf("failed to list aijob runs: %w", runs.error());
  page.runs = std::move(runs).value();
  return page;
}

global::Result<std::optional<Run>> Manager::GetLatestRun(std::uint64_t job_id, std::uint64_t user_id) const {
  auto job = Get(job_id, user_id);
  if (!job.ok()) return job.error();
  auto run = Newest(Database(), "job_id = ?", {job_id});
  if (run.ok()) return std::optional<Run>(std::move(run).value());
  if (run.error().Is(global::errs::kNotFound)) return std::optional<Run>();
  return run.error();
}

void Manager::Prune(std::uint64_t job_id, std::int64_t keep) const {
  if (keep < 1) return;
  // Every run but the newest `keep`, in one statement.
  (void)Database().Exec(global::Sprintf("DELETE FROM ai_job_runs WHERE job_id = ? AND id NOT IN (SELECT id FROM "
                                        "ai_job_runs WHERE job_id = ? ORDER BY id DESC LIMIT %d)",
                                        keep),
                        {job_id, job_id});
}

global::Error Manager::RegisterCallback(std::uint64_t job_id) {
  scheduler::Scheduler* s = Scheduler();
  if (s == nullptr) return {};
  auto err = s->RegisterCallback(TaskID(job_id), [this](const context::Context& ctx, const std::string& task_id,
                                                        const scheduler::TaskData&) -> global::Error {
    auto id = JobIDFromTask(task_id);
    if (!id.ok()) return id.error();
    return RunByID(ctx, *id);
  });
  if (err && err.Is(scheduler::kCallbackExists)) return {};
  return err;
}

global::Error Manager::BindSchedule(const Job& job) {
  scheduler::Scheduler* s = Scheduler();
  if (s == nullptr) return global::Error::New("no task scheduler");
  const std::string task = TaskID(job.ID);
  if (auto err = RegisterCallback(job.ID)) return err;
  if (auto has = s->HasTask(task); !has.ok()) {
    return has.error();
  } else if (*has) {
    if (auto err = s->DeleteTask(task)) return err;
  }
  const std::vector<scheduler::TaskOption> options = {
      scheduler::WithLocking(true), scheduler::WithData({{"jobID", job.ID}, {"userID", job.UserID}})};
  if (job.ScheduleType == kScheduleManual) return {};
  if (job.ScheduleType == kScheduleCron) return s->CreateRepeatingTask(task, "AI Job: " + job.Name, job.Cron, options);
  if (job.ScheduleType == kScheduleOnce) {
    if (!job.RunAt) return global::Error::New("once schedule requires RunAt");
    return s->CreateOneTimeTask(task, "AI Job (once): " + job.Name, *job.RunAt, options);
  }
  if (job.ScheduleType == kScheduleInterval) {
    auto every = scheduler::ParseDuration(job.Interval);
    if (!every.ok()) return Errorf("invalid interval %q: %w", job.Interval, every.error());
    return s->CreateRepeatingTaskWithInterval(task, "AI Job: " + job.Name, *every, options);
  }
  return Errorf("unknown schedule type: %s", job.ScheduleType);
}

void Manager::Start() {
  db::DB h = Database();
  // A run is driven only by the process that started it: one still marked
  // running now has nobody to end it.
  Run ended{.Status = std::string(kRunFailed), .Error = std::string(kInterruptedError),
            .CompletedAt = global::Time::FromSys(clock_.Now()).UTC()};
  if (auto n = h.Exec("UPDATE ai_job_runs SET status = ?, error = ?, completed_at = ? WHERE status = ?",
                      {ended.Status, ended.Error, *ended.CompletedAt, std::string(kRunRunning)});
      !n.ok()) {
    Log().Errorf("failed to end interrupted runs: %v", n.error());
  }
  auto jobs = h.Find<Job>();
  if (!jobs.ok()) {
    Log().Errorf("failed to load jobs for scheduler registration: %v", jobs.error());
    return;
  }
  for (const Job& job : *jobs) {
    if (auto err = RegisterCallback(job.ID)) Log().Errorf("failed to register callback for job %d: %v", job.ID, err);
  }
}

// ---- the process's manager ----

struct State {
  std::mutex mu;
  std::unique_ptr<Manager> manager;
  std::atomic<Manager*> current{nullptr};
  ~State() {
    current.store(nullptr);
    manager.reset();
  }
};

namespace {
State& St() { return global::SlotOf<State>().Get(); }
}  // namespace

global::Installed<State> InstallState() { return global::Install<State>(); }

Manager* Main() { return St().current.load(std::memory_order_acquire); }

void Init() {
  State& st = St();
  std::lock_guard lk(st.mu);
  if (st.manager) return;
  db::DB main = db::MainDB();
  db::EnsureTable<Job>(&main);
  db::EnsureTable<Run>(&main);
  st.manager = std::make_unique<Manager>();
  st.manager->Start();
  st.current.store(st.manager.get(), std::memory_order_release);
  Log().Infof("initialized");
}

}  // namespace aijobs
