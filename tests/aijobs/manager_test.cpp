#include "aijobs/aijobs.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "aichat/registry.hpp"
#include "clk/clock.hpp"
#include "db/db_fixture.hpp"
#include "global/logging.hpp"
#include "scheduler/scheduler.hpp"
#include "support/wait_until.hpp"

namespace aijobs {
namespace {

using namespace std::chrono_literals;

// Stands in for the execution: records each run it is given, completes it
// at once, or, while `hold` is set, waits for its context and stores the
// run as cancelled.
class FakeExecution {
 public:
  ExecuteFn Fn(const db::DB& h) {
    return [this, h](const context::Context& ctx, const Job& job, aijobs::Run& run) -> global::Error {
      {
        std::lock_guard lk(mu_);
        seen_.push_back({job.ID, run.ID});
      }
      if (hold_.load()) {
        auto reg = ctx.OnCancel([this] {
          std::lock_guard lk(mu_);
          cv_.notify_all();
        });
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return ctx.IsDone() || !hold_.load(); });
      }
      run.Status = std::string(ctx.IsDone() ? kRunCancelled : kRunCompleted);
      run.Output = "answer " + std::to_string(run.ID);
      if (auto n = h.Update(run); !n.ok()) return n.error();
      return {};
    };
  }
  void Hold(bool on) {
    std::lock_guard lk(mu_);
    hold_.store(on);
    cv_.notify_all();
  }
  std::size_t Count() const {
    std::lock_guard lk(mu_);
    return seen_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> hold_{false};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen_;
};

class AIJobsTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    db::EnsureTable<Job>(&h_);
    db::EnsureTable<aijobs::Run>(&h_);
    sched_ = scheduler::NewScheduler(h_, {}, {.clock = &clock_, .workers = 4});
    manager_ = std::make_unique<Manager>(
        ManagerOptions{.database = h_, .scheduler = sched_.get(), .clock = &clock_, .execute = exec_.Fn(h_)});
  }
  void TearDown() override {
    // The scheduler's callbacks call the manager: the scheduler ends first.
    sched_.reset();
    manager_.reset();
    dbtest::DialectTest::TearDown();
  }

  Job Make(std::uint64_t user, std::string schedule = "", std::string extra = "") {
    Job j{.UserID = user, .Name = "BTC watch", .Prompt = "How is BTC?", .ScheduleType = std::move(schedule)};
    if (j.ScheduleType == kScheduleCron) j.Cron = extra;
    if (j.ScheduleType == kScheduleInterval) j.Interval = extra;
    auto made = manager_->CreateJob(j);
    EXPECT_TRUE(made.ok()) << made.error().Text();
    return made.ok() ? *made : Job{};
  }
  template <class T>
  std::int64_t Count(std::string_view where = {}, const db::Args& args = {}) {
    auto n = h_.Count<T>(where, args);
    EXPECT_TRUE(n.ok()) << n.error().Text();
    return n.ok() ? *n : -1;
  }
  bool HasTask(std::uint64_t id) {
    auto has = sched_->HasTask(TaskID(id));
    EXPECT_TRUE(has.ok());
    return has.ok() && *has;
  }
  std::int64_t Runs(std::uint64_t job) {
    auto n = h_.Count<aijobs::Run>("job_id = ?", {job});
    return n.ok() ? *n : -1;
  }
  void Advance(clk::Duration d) {
    clock_.Advance(d);
    sched_->WaitIdle();
  }

  const global::Time start_ = global::Time::Date(2026, 5, 1, 10, 0, 0, 0, global::Location::UTC());
  clk::Fake clock_{start_.ToSys()};
  clk::ScopedDefault use_clock_{clock_};
  FakeExecution exec_;
  std::unique_ptr<scheduler::Scheduler> sched_;
  std::unique_ptr<Manager> manager_;
};

TEST(AIJobTask, TheJobIDComesFromTheTaskID) {
  struct Case {
    std::string task;
    std::uint64_t want;  // 0: refused
  };
  const Case cases[] = {{"aijobs-12", 12}, {"aijobs-7x", 7},  {"aijobs-", 0}, {"aijobs", 0},
                        {"aijobs-x", 0},   {"aijobs-0", 0},   {"", 0},        {"aijobs--3", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.task);
    auto id = JobIDFromTask(c.task);
    if (c.want == 0) {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().Text(), "cannot extract job ID from task " + c.task);
    } else {
      ASSERT_TRUE(id.ok()) << id.error().Text();
      EXPECT_EQ(*id, c.want);
    }
  }
  EXPECT_EQ(TaskID(42), "aijobs-42");
}

TEST(AIJobScope, ScopeAndCompletionToolAreRegistered) {
  auto registry = aichat::InstallState();
  RegisterScope();
  EXPECT_EQ(StaticContext().size(), 847u);
  EXPECT_TRUE(aichat::IsHiddenScope("aijobs"));
  // Hidden from the scopes users pick, yet the tool is offered in the scope.
  for (const auto& s : aichat::ListAvailableScopes(1)) EXPECT_NE(s.Key, "aijobs");
  auto tools = aichat::ListAvailableTools("aijobs", 1);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].Name, "aijob_complete");
  EXPECT_EQ(tools[0].Label, "Complete Job");
  EXPECT_TRUE(tools[0].AlwaysOn);
  EXPECT_FALSE(tools[0].RequiresNetwork);
}

TEST_P(AIJobsTest, CreateChecksNameAndPromptAndFillsDefaults) {
  struct Case {
    std::string name, prompt, want_error;
  };
  const Case cases[] = {{"", "p", "job name is required"}, {"", "", "job name is required"},
                        {"n", "", "job prompt is required"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_error);
    auto r = manager_->CreateJob({.UserID = 1, .Name = c.name, .Prompt = c.prompt});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.want_error);
  }
  EXPECT_EQ(Count<Job>(), 0);
  Job j = Make(1);
  EXPECT_EQ(j.ScheduleType, "manual");
  EXPECT_EQ(j.Source, "user");
  EXPECT_FALSE(j.EnabledTools.has_value()) << "absent tools stay absent";
  auto stored = manager_->Get(j.ID, 1);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->ScheduleType, "manual");
  EXPECT_FALSE(stored->EnabledTools.has_value());
  EXPECT_FALSE(HasTask(j.ID));
  // An empty tool list is stored as empty, not as absent.
  auto empty = manager_->CreateJob({.UserID = 1, .Name = "n", .Prompt = "p", .EnabledTools = std::vector<std::string>{}});
  ASSERT_TRUE(empty.ok());
  auto reread = manager_->Get(empty->ID, 1);
  ASSERT_TRUE(reread.ok());
  ASSERT_TRUE(reread->EnabledTools.has_value());
  EXPECT_TRUE(reread->EnabledTools->empty());
}

TEST_P(AIJobsTest, ScheduleTypesBindTheirTask) {
  Job j = Make(1);
  struct Case {
    std::string name;
    std::string type, cron, interval;
    bool with_run_at;
    bool want_task;
    std::string want_pattern;
    std::string want_log;  // part of the logged binding failure
  };
  const Case cases[] = {
      {"cron, six fields", "cron", "0 */5 * * * *", "", false, true, "0 */5 * * * *", ""},
      {"back to manual", "manual", "", "", false, false, "", ""},
      {"interval", "interval", "", "1h30m", false, true, "interval:1h30m0s", ""},
      {"interval in words", "interval", "", "ninety minutes", false, false, "", "invalid interval \"ninety minutes\""},
      {"once without a moment", "once", "", "", false, false, "", "once schedule requires RunAt"},
      {"once", "once", "", "", true, true, "", ""},
      {"unknown type", "weekly", "", "", false, false, "", "unknown schedule type: weekly"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture logs;
    Job values = j;
    values.ScheduleType = c.type;
    values.Cron = c.cron;
    values.Interval = c.interval;
    if (c.with_run_at) values.RunAt = start_.Add(std::chrono::hours(2));
    auto updated = manager_->Update(j.ID, 1, values);
    ASSERT_TRUE(updated.ok()) << "a binding failure does not fail the save";
    EXPECT_EQ(manager_->Get(j.ID, 1)->ScheduleType, c.type);
    EXPECT_EQ(HasTask(j.ID), c.want_task);
    if (c.want_task) {
      auto task = h_.First<scheduler::Task>("id = ?", {TaskID(j.ID)});
      ASSERT_TRUE(task.ok());
      EXPECT_EQ(task->CronPattern, c.want_pattern);
      EXPECT_TRUE(task->UseLocking);
      EXPECT_EQ(task->Data.at("jobID"), j.ID);
      EXPECT_EQ(task->Data.at("userID"), 1);
      EXPECT_EQ(task->Name, (c.type == "once" ? "AI Job (once): " : "AI Job: ") + j.Name);
    }
    if (c.want_log.empty()) {
      EXPECT_FALSE(logs.Contains(logging::Level::kError, "failed to sync scheduler task")) << logs.Text();
    } else {
      EXPECT_TRUE(logs.Contains(logging::Level::kError,
                                "[aijobs] failed to sync scheduler task for job " + std::to_string(j.ID) + ": " +
                                    c.want_log))
          << logs.Text();
    }
  }
}

TEST_P(AIJobsTest, ScheduledTasksFireTheJob) {
  Job cron = Make(1, "cron", "0 */5 * * * *");
  Job every = Make(2, "interval", "1h30m");
  Advance(4min);
  EXPECT_EQ(Runs(cron.ID), 0);
  Advance(1min);
  EXPECT_EQ(Runs(cron.ID), 1);
  Advance(84min);  // 89 minutes in
  EXPECT_EQ(Runs(every.ID), 0);
  Advance(1min);
  EXPECT_EQ(Runs(every.ID), 1);
  Advance(90min);
  EXPECT_EQ(Runs(every.ID), 2);
  // Each firing made a run of its own job and noted it as the last one.
  auto runs = h_.Find<aijobs::Run>("job_id = ?", {every.ID}, {.order = "id DESC", .limit = 1});
  ASSERT_TRUE(runs.ok() && runs->size() == 1);
  const aijobs::Run* last = &runs->front();
  EXPECT_EQ(last->UserID, 2u);
  EXPECT_EQ(last->Status, "completed");
  EXPECT_EQ(h_.First<Job>("id = ?", {every.ID})->LastRunID, last->ID);
  // Switched to manual, the cron job stops firing.
  Job manual = cron;
  manual.ScheduleType = "manual";
  ASSERT_TRUE(manager_->Update(cron.ID, 1, manual).ok());
  const std::int64_t before = Runs(cron.ID);
  Advance(30min);
  EXPECT_EQ(Runs(cron.ID), before);
}

TEST_P(AIJobsTest, AFiringForADeletedJobFailsWithoutARun) {
  Job j = Make(1, "cron", "0 */5 * * * *");
  // The task stays behind here, as when its job row went missing.
  ASSERT_TRUE(h_.DeleteWhere<Job>("id = ?", {j.ID}).ok());
  Advance(5min);
  EXPECT_EQ(Count<aijobs::Run>(), 0);
  auto logs = h_.Find<scheduler::TaskLog>("task_id = ?", {TaskID(j.ID)});
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(logs->size(), 1u);
  EXPECT_FALSE((*logs)[0].Success);
  EXPECT_EQ((*logs)[0].Error.rfind("aijob " + std::to_string(j.ID) + " not found: ", 0), 0u) << (*logs)[0].Error;
}

TEST_P(AIJobsTest, UpdateKeepsTheFieldsThatAreNotTheCallers) {
  Job j = Make(1);
  ASSERT_TRUE(h_.Exec("UPDATE ai_jobs SET source = 'system', builtin_key = 'daily', last_run_id = 9 WHERE id = ?",
                      {j.ID})
                  .ok());
  const Job stored = *manager_->Get(j.ID, 1);
  clock_.Advance(1h);
  Job values{.ID = 999, .UserID = 5, .Name = "Renamed", .Prompt = "New prompt", .Source = "user",
             .BuiltinKey = "other", .LastRunID = 1, .CreatedAt = start_.Add(std::chrono::hours(-100))};
  auto updated = manager_->Update(j.ID, 1, values);
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  const Job now = *manager_->Get(j.ID, 1);
  EXPECT_EQ(now.ID, j.ID);
  EXPECT_EQ(now.UserID, 1u);
  EXPECT_EQ(now.Source, "system");
  EXPECT_EQ(now.BuiltinKey, "daily");
  EXPECT_EQ(now.LastRunID, std::optional<std::uint64_t>(9));
  EXPECT_EQ(now.CreatedAt.Unix(), stored.CreatedAt.Unix());
  EXPECT_EQ(now.Name, "Renamed");
  EXPECT_EQ(now.Description, "") << "a value the caller leaves empty is cleared";
  EXPECT_EQ(now.ScheduleType, "") << "update fills no defaults";
  EXPECT_GT(now.UpdatedAt.Unix(), stored.UpdatedAt.Unix());
}

TEST_P(AIJobsTest, AnotherUsersJobIsNotFound) {
  Job j = Make(1);
  const std::string prefix = "aijob not found: ";
  auto starts = [&](const global::Error& err) { return err && err.Text().rfind(prefix, 0) == 0; };
  EXPECT_TRUE(starts(manager_->Get(j.ID, 2).error()));
  EXPECT_TRUE(starts(manager_->Update(j.ID, 2, j).error()));
  EXPECT_TRUE(starts(manager_->Delete(j.ID, 2)));
  EXPECT_TRUE(starts(manager_->TriggerRun(j.ID, 2).error()));
  EXPECT_TRUE(starts(manager_->CancelRun(j.ID, 2)));
  EXPECT_TRUE(starts(manager_->ListRuns(j.ID, 2, 20, 0).error()));
  EXPECT_TRUE(starts(manager_->GetLatestRun(j.ID, 2).error()));
  EXPECT_TRUE(manager_->Get(j.ID + 100, 1).error().Is(global::errs::kNotFound));
  EXPECT_EQ(manager_->Get(j.ID, 1)->Name, j.Name) << "the job is untouched";
  EXPECT_EQ(Runs(j.ID), 0);
}

TEST_P(AIJobsTest, DeleteRemovesTheRunsAndTheTask) {
  Job j = Make(1, "cron", "0 */5 * * * *");
  Job other = Make(1);
  Advance(5min);
  ASSERT_EQ(Runs(j.ID), 1);
  ASSERT_TRUE(manager_->TriggerRun(other.ID, 1).ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return exec_.Count() == 2; }, 10s));
  ASSERT_FALSE(manager_->Delete(j.ID, 1));
  EXPECT_FALSE(HasTask(j.ID));
  EXPECT_EQ(Runs(j.ID), 0);
  EXPECT_EQ(Count<Job>("id = ?", {j.ID}), 0);
  EXPECT_EQ(Runs(other.ID), 1) << "other jobs keep their runs";
}

TEST_P(AIJobsTest, RunsArePagedNewestFirst) {
  Job j = Make(1);
  for (int i = 0; i < 25; ++i) {
    aijobs::Run r{.JobID = j.ID, .UserID = 1, .Status = "completed", .StartedAt = start_};
    ASSERT_FALSE(h_.Insert(r));
  }
  struct Case {
    int limit, offset;
    std::size_t want;
  };
  const Case cases[] = {{0, 0, 20}, {500, 0, 20}, {100, 0, 25}, {1, 0, 1}, {10, 20, 5}, {-3, 0, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.offset));
    auto page = manager_->ListRuns(j.ID, 1, c.limit, c.offset);
    ASSERT_TRUE(page.ok()) << page.error().Text();
    EXPECT_EQ(page->total, 25);
    ASSERT_EQ(page->runs.size(), c.want);
    for (std::size_t i = 1; i < page->runs.size(); ++i) EXPECT_GT(page->runs[i - 1].ID, page->runs[i].ID);
  }
  auto latest = manager_->GetLatestRun(j.ID, 1);
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->ID, manager_->ListRuns(j.ID, 1, 1, 0)->runs[0].ID);
  Job none = Make(1);
  auto nothing = manager_->GetLatestRun(none.ID, 1);
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->has_value());
}

TEST_P(AIJobsTest, PruneKeepsTheNewestRuns) {
  Job j = Make(1);
  Job other = Make(1);
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 5; ++i) {
    aijobs::Run r{.JobID = j.ID, .UserID = 1, .Status = "completed", .StartedAt = start_};
    ASSERT_FALSE(h_.Insert(r));
    ids.push_back(r.ID);
    aijobs::Run o{.JobID = other.ID, .UserID = 1, .Status = "completed", .StartedAt = start_};
    ASSERT_FALSE(h_.Insert(o));
  }
  manager_->Prune(j.ID, 0);
  EXPECT_EQ(Runs(j.ID), 5) << "0 keeps all";
  manager_->Prune(j.ID, 3);
  auto left = h_.Find<aijobs::Run>("job_id = ?", {j.ID}, {.order = "id"});
  ASSERT_TRUE(left.ok());
  ASSERT_EQ(left->size(), 3u);
  EXPECT_EQ((*left)[0].ID, ids[2]);
  EXPECT_EQ((*left)[2].ID, ids[4]);
  EXPECT_EQ(Runs(other.ID), 5);
}

TEST_P(AIJobsTest, CancelEndsTheRunStartedOnDemand) {
  Job j = Make(1);
  auto none = manager_->CancelRun(j.ID, 1);
  ASSERT_TRUE(none);
  EXPECT_EQ(none.Text().rfind("no active run for aijob " + std::to_string(j.ID) + ": ", 0), 0u) << none.Text();

  exec_.Hold(true);
  auto run = manager_->TriggerRun(j.ID, 1);
  ASSERT_TRUE(run.ok()) << run.error().Text();
  EXPECT_EQ(h_.First<aijobs::Run>("id = ?", {*run})->Status, "running");
  EXPECT_EQ(manager_->Get(j.ID, 1)->LastRunID, std::optional<std::uint64_t>(*run));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return exec_.Count() == 1; }, 10s));
  EXPECT_FALSE(manager_->CancelRun(j.ID, 1));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return h_.First<aijobs::Run>("id = ?", {*run})->Status == "cancelled"; }, 10s));
  exec_.Hold(false);
}

TEST_P(AIJobsTest, StartEndsRunsAStoppedProcessLeftRunning) {
  Job j = Make(1);
  aijobs::Run left{.JobID = j.ID, .UserID = 1, .Status = "running", .StartedAt = start_};
  aijobs::Run done{.JobID = j.ID, .UserID = 1, .Status = "completed", .StartedAt = start_};
  ASSERT_FALSE(h_.Insert(left));
  ASSERT_FALSE(h_.Insert(done));
  manager_->Start();
  auto ended = h_.First<aijobs::Run>("id = ?", {left.ID});
  ASSERT_TRUE(ended.ok());
  EXPECT_EQ(ended->Status, "failed");
  EXPECT_EQ(ended->Error, "interrupted by server restart");
  EXPECT_TRUE(ended->CompletedAt.has_value());
  EXPECT_EQ(h_.First<aijobs::Run>("id = ?", {done.ID})->Status, "completed");
  EXPECT_EQ(h_.First<aijobs::Run>("id = ?", {done.ID})->Error, "");
  // Cancel now finds no run that nothing drives.
  EXPECT_TRUE(manager_->CancelRun(j.ID, 1));
}

INSTANTIATE_TEST_SUITE_P(Engines, AIJobsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace aijobs
