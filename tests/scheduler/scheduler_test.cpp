// The task scheduler on SQLite and PostgreSQL with an injected clock:
// runs, retries, pause and deletion, locking, log pages, retention and
// restarts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "clk/clock.hpp"
#include "db/backup.hpp"
#include "db/db_fixture.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "global/logging.hpp"
#include "global/slot.hpp"
#include "scheduler/scheduler.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using scheduler::Scheduler;
using scheduler::Task;
using scheduler::TaskData;
using scheduler::TaskLog;

// What the "*" listener saw, in order.
class Recorder {
 public:
  struct Seen {
    std::string id, event;
    json::Value payload;
  };
  scheduler::TaskListener Listener() {
    return [this](const std::string& id, const std::string& event, const json::Value& payload) {
      std::lock_guard lk(mu_);
      seen_.push_back({id, event, payload});
    };
  }
  std::vector<Seen> Of(const std::string& id) const {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.id == id) out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> Events(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& s : Of(id)) out.push_back(s.event);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

class SchedulerTest : public dbtest::DialectTest {
 protected:
  std::unique_ptr<Scheduler> Make(std::vector<scheduler::SchedulerOption> options = {}) {
    auto s = scheduler::NewScheduler(h_, options, {.clock = &clock_, .workers = 4});
    s->AddListener("*", recorder_.Listener());
    return s;
  }

  std::vector<TaskLog> Logs(const std::string& id) {
    auto rows = h_.Find<TaskLog>("task_id = ?", {id}, {.order = "id"});
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? *rows : std::vector<TaskLog>{};
  }

  Task Row(const std::string& id) {
    auto t = h_.First<Task>("id = ?", {id});
    EXPECT_TRUE(t.ok()) << id;
    return t.ok() ? *t : Task{};
  }

  void Advance(clk::Duration d, Scheduler& s) {
    clock_.Advance(d);
    s.WaitIdle();
  }

  const global::Time start_ = global::Time::Date(2026, 5, 1, 10, 0, 0, 0, global::Location::UTC());
  clk::Fake clock_{start_.ToSys()};
  clk::ScopedDefault use_clock_{clock_};
  Recorder recorder_;
};

// Start-up code that only asks for its task to exist still says why it
// waits: each failed try that another follows is a warning, the last error
// is returned, and the scheduler's kTaskExists counts as done; an error that
// only reads like it is another failure.
TEST(CreateTaskRetrying, TriesAgainLoggingEachFailureAndReturnsTheLast) {
  const global::Error locked = global::Error::New("database is locked");
  const global::Error look_alike = global::Error::New("task already exists");
  struct Case {
    const char* name;
    std::vector<global::Error> answers;  // an empty error succeeds
    int tries;
    std::string want_err;                // "" no error
    int want_calls, want_warnings;
  };
  const Case cases[] = {
      {"first try", {{}}, 3, "", 1, 0},
      {"locked once", {locked, {}}, 3, "", 2, 1},
      {"kept from an earlier run", {locked, scheduler::kTaskExists}, 3, "", 2, 1},
      {"every try fails", {locked, locked, locked}, 3, "database is locked", 3, 2},
      {"the same text from elsewhere", {look_alike, locked, {}}, 3, "", 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::Capture capture;
    int calls = 0;
    auto err = scheduler::CreateTaskRetrying([&] { return c.answers.at(calls++); },
                                             {.tries = c.tries, .first_wait = 0ms, .max_wait = 0ms});
    EXPECT_EQ(err ? err.Text() : "", c.want_err);
    EXPECT_EQ(calls, c.want_calls);
    int warnings = 0;
    for (const auto& line : capture.Lines()) {
      if (line.level == logging::Level::kWarn &&
          line.message.find("Creating a scheduled task failed (try ") != std::string::npos &&
          line.message.find(" of 3): database is locked; trying again in 0s") != std::string::npos) {
        ++warnings;
      }
    }
    EXPECT_EQ(warnings, c.want_warnings) << capture.Text();
  }
}

// Owners create their tasks and register their callbacks at every start and
// tell "already there" from a failure by identity; the texts stay.
TEST_P(SchedulerTest, RefusalsOwnersTellApartAreTheSchedulersSentinels) {
  auto s = Make();
  const global::Time at = start_.Add(1h);
  struct Case {
    const char* name;
    std::function<global::Error()> make;
    const global::Error& want;
    const char* want_text;
  };
  const Case cases[] = {
      {"one-time task", [&] { return s->CreateOneTimeTask("once", "Once", at); }, scheduler::kTaskExists,
       "task already exists"},
      {"cron task", [&] { return s->CreateRepeatingTask("cron", "Cron", "0 3 * * *"); }, scheduler::kTaskExists,
       "task already exists"},
      {"interval task", [&] { return s->CreateRepeatingTaskWithInterval("every", "Every", 5min); },
       scheduler::kTaskExists, "task already exists"},
      {"callback",
       [&] {
         return s->RegisterCallback("cb", [](const context::Context&, const std::string&, const TaskData&) {
           return global::Error{};
         });
       },
       scheduler::kCallbackExists, "callback already exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.make());
    auto again = c.make();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again.Is(c.want));
    EXPECT_EQ(again.Text(), c.want_text);
  }
  // A task with no job in this process cannot be run now.
  auto missing = s->RunTaskNow("nope");
  EXPECT_TRUE(missing.Is(scheduler::kTaskNotFound));
  EXPECT_EQ(missing.Text(), "task not found: nope");
}

TEST_P(SchedulerTest, RetriedRunLogsOneRowAndReportsEachAttempt) {
  auto s = Make();
  std::atomic<int> calls{0};
  ASSERT_FALSE(s->RegisterCallback("report", [&](const context::Context&, const std::string&, const TaskData&) {
    const int n = ++calls;
    return n <= 2 ? global::Errorf("upstream down %d", n) : global::Error{};
  }));
  const global::Time at = start_.Add(1h);
  ASSERT_FALSE(s->CreateOneTimeTask("report", "Report", at, {scheduler::WithMaxRetries(2)}));
  Task before = Row("report");
  ASSERT_TRUE(before.ScheduledAt && before.NextRun);
  EXPECT_EQ(before.ScheduledAt->String(), at.String());
  EXPECT_EQ(before.NextRun->String(), at.String());
  EXPECT_EQ(before.Status, "active");

  Advance(59min, *s);
  EXPECT_EQ(calls.load(), 0);
  Advance(1min, *s);
  EXPECT_EQ(calls.load(), 3);

  EXPECT_EQ(recorder_.Events("report"),
            (std::vector<std::string>{"started", "retrying", "started", "retrying", "started", "completed"}));
  auto seen = recorder_.Of("report");
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1].payload["retry"], 1);
  EXPECT_EQ(seen[1].payload["error"], "upstream down 1");
  EXPECT_EQ(seen[1].payload["execution"]["retry"], 0);
  EXPECT_EQ(seen[3].payload["retry"], 2);
  EXPECT_EQ(seen[2].payload["retry"], 1);
  EXPECT_EQ(seen[5].payload["success"], true);

  auto logs = Logs("report");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Retry, 2);
  EXPECT_TRUE(logs[0].Success);
  EXPECT_EQ(logs[0].Error, "upstream down 2");
  EXPECT_TRUE(logs[0].EndedAt.has_value());

  Task after = Row("report");
  EXPECT_EQ(after.Status, "completed");
  ASSERT_TRUE(after.LastRun.has_value());
  EXPECT_EQ(after.LastRun->String(), at.String());
  auto again = s->CreateOneTimeTask("report", "Report", at);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(), "task already exists");
}

TEST_P(SchedulerTest, FinalFailureFailsAOneTimeTaskButKeepsARepeatingOne) {
  struct Case {
    const char* id;
    bool one_time;
    const char* want_status;
  };
  auto s = Make();
  const Case cases[] = {{"once", true, "failed"}, {"hourly", false, "active"}};
  for (const auto& tc : cases) {
    ASSERT_FALSE(s->RegisterCallback(tc.id, [](const context::Context&, const std::string&, const TaskData&) {
      return global::Error::New("boom");
    }));
    if (tc.one_time) {
      ASSERT_FALSE(s->CreateOneTimeTask(tc.id, tc.id, start_.Add(30min)));
    } else {
      ASSERT_FALSE(s->CreateRepeatingTask(tc.id, tc.id, "0 * * * *"));
    }
  }
  Advance(1h, *s);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    EXPECT_EQ(recorder_.Events(tc.id), (std::vector<std::string>{"started", "failed"}));
    EXPECT_EQ(Row(tc.id).Status, tc.want_status);
    auto logs = Logs(tc.id);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_FALSE(logs[0].Success);
    EXPECT_EQ(logs[0].Error, "boom");
    EXPECT_FALSE(Row(tc.id).LastRun.has_value());
  }
}

TEST_P(SchedulerTest, CallbackGetsItsDataAndDeadlineAndAThrowIsAFailedAttempt) {
  auto s = Make();
  std::promise<std::pair<json::Value, clk::TimePoint>> got;
  ASSERT_FALSE(s->RegisterCallback("data", [&](const context::Context& ctx, const std::string& id, const TaskData& d) {
    got.set_value({json::Value{{"id", id}, {"n", d.at("n")}}, ctx.Deadline().value_or(clk::TimePoint{})});
    return global::Error{};
  }));
  ASSERT_FALSE(s->RegisterCallback("throws", [](const context::Context&, const std::string&, const TaskData&)
                                                   -> global::Error { throw std::runtime_error("bad state"); }));
  ASSERT_FALSE(s->CreateOneTimeTask("data", "Data", start_, {scheduler::WithData({{"n", 7}}), scheduler::WithTimeout(42)}));
  ASSERT_FALSE(s->CreateOneTimeTask("throws", "Throws", start_));
  s->WaitIdle();
  auto [payload, deadline] = got.get_future().get();
  EXPECT_EQ(payload, (json::Value{{"id", "data"}, {"n", 7}}));
  EXPECT_EQ(deadline, start_.ToSys() + 42s);
  EXPECT_EQ(Row("throws").Status, "failed");
  ASSERT_EQ(Logs("throws").size(), 1u);
  EXPECT_EQ(Logs("throws")[0].Error, "task callback threw: bad state");
}

TEST_P(SchedulerTest, PauseCancelsTheRunningAttemptAndLaterFiresWaitForResume) {
  auto s = Make();
  std::atomic<int> calls{0};
  std::promise<void> entered;
  std::promise<global::Error> ended;
  ASSERT_FALSE(s->RegisterCallback("poll", [&](const context::Context& ctx, const std::string&, const TaskData&) {
    if (++calls > 1) return global::Error{};
    entered.set_value();
    ctx.Wait(24h, clock_);  // until cancelled; the clock does not move that far
    ended.set_value(ctx.Err());
    return ctx.Err();
  }));
  ASSERT_FALSE(s->CreateRepeatingTaskWithInterval("poll", "Poll", 1min, {scheduler::WithMaxRetries(3)}));
  clock_.Advance(1min);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  ASSERT_FALSE(s->PauseTask("poll"));
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(end.get().Is(global::errs::kCanceled));
  s->WaitIdle();
  EXPECT_EQ(Row("poll").Status, "paused");
  // No further attempt of the cancelled run.
  EXPECT_EQ(recorder_.Events("poll"), (std::vector<std::string>{"created", "started", "canceled"}));

  Advance(1min, *s);
  EXPECT_EQ(calls.load(), 1);
  ASSERT_FALSE(s->ResumeTask("poll"));
  Advance(1min, *s);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(recorder_.Events("poll").back(), "completed");
  EXPECT_EQ(Row("poll").Status, "active");
}

TEST_P(SchedulerTest, LockedTaskSkipsAnOverlappingFireWithoutALogRow) {
  auto s = Make();
  logging::Capture capture;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  ASSERT_FALSE(s->RegisterCallback("sync", [&](const context::Context&, const std::string&, const TaskData&) {
    if (++calls == 1) {
      entered.set_value();
      released.wait();
    }
    return global::Error{};
  }));
  ASSERT_FALSE(s->CreateRepeatingTask("sync", "Sync", "* * * * *", {scheduler::WithLocking(true)}));
  clock_.Advance(1min);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  clock_.Advance(1min);
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] { return capture.Contains(logging::Level::kWarn, "Task sync is already running, skipping"); }));
  EXPECT_EQ(Logs("sync").size(), 1u);
  release.set_value();
  s->WaitIdle();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Logs("sync").size(), 1u);
  // Once the run ended the next fire runs again.
  Advance(1min, *s);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(Logs("sync").size(), 2u);
}

TEST_P(SchedulerTest, CronTasksFireOnTheirPatternsInUTC) {
  auto s = Make();
  struct Case {
    const char* id;
    const char* pattern;
    int want;  // runs within the next 25 hours
  };
  const Case cases[] = {
      {"hourly", "0 * * * *", 25},
      {"half-past", "30 0 * * * *", 25},
      {"daily", "0 */30 * * *", 1},
      {"berlin-noon", "TZ=Europe/Berlin 0 12 * * *", 1},
  };
  std::map<std::string, std::atomic<int>> runs;
  for (const auto& tc : cases) {
    runs[tc.id] = 0;
    ASSERT_FALSE(s->RegisterCallback(tc.id, [&runs, id = std::string(tc.id)](const context::Context&,
                                                                              const std::string&, const TaskData&) {
      ++runs[id];
      return global::Error{};
    }));
    ASSERT_FALSE(s->CreateRepeatingTask(tc.id, tc.id, tc.pattern));
  }
  // Thirty-second steps: the executor sees every due time.
  for (int i = 0; i < 25 * 120; ++i) Advance(30s, *s);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    EXPECT_EQ(runs[tc.id].load(), tc.want);
  }
}

TEST_P(SchedulerTest, CreationFailuresLeaveNoRow) {
  auto s = Make();
  struct Case {
    const char* id;
    std::function<global::Error()> create;
    const char* want;
  };
  const Case cases[] = {
      {"no-pattern", [&] { return s->CreateRepeatingTask("no-pattern", "x", ""); },
       "cron_pattern is required for repeating tasks"},
      {"impossible", [&] { return s->CreateRepeatingTask("impossible", "x", "0 0 30 2 *"); },
       "pattern has no next occurrence"},
      {"zero", [&] { return s->CreateRepeatingTaskWithInterval("zero", "x", 0s); }, "interval must be greater than 0"},
      {"bad-zone", [&] { return s->CreateRepeatingTask("bad-zone", "x", "TZ=../etc/passwd 0 * * * *"); },
       "bad location"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    auto err = tc.create();
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find(tc.want), std::string::npos) << err.Text();
    auto has = s->HasTask(tc.id);
    ASSERT_TRUE(has.ok());
    EXPECT_FALSE(*has);
  }
}

TEST_P(SchedulerTest, SecondCallbackRegistrationIsRefusedAndTheFirstKeepsRunning) {
  auto s = Make();
  std::atomic<int> first{0}, second{0};
  ASSERT_FALSE(s->RegisterCallback("cb", [&](const context::Context&, const std::string&, const TaskData&) {
    ++first;
    return global::Error{};
  }));
  auto err = s->RegisterCallback("cb", [&](const context::Context&, const std::string&, const TaskData&) {
    ++second;
    return global::Error{};
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "callback already exists");
  ASSERT_FALSE(s->CreateOneTimeTask("cb", "cb", start_));
  s->WaitIdle();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);
}

TEST_P(SchedulerTest, RunNowRunsThroughTheTimedPathAndNeedsAJobOfThisProcess) {
  auto s = Make();
  std::atomic<int> calls{0};
  ASSERT_FALSE(s->RegisterCallback("nightly", [&](const context::Context&, const std::string&, const TaskData&) {
    ++calls;
    return global::Error{};
  }));
  ASSERT_FALSE(s->CreateRepeatingTask("nightly", "Nightly", "0 3 * * *"));
  ASSERT_FALSE(s->RunTaskNow("nightly"));
  s->WaitIdle();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(recorder_.Events("nightly"), (std::vector<std::string>{"started", "completed"}));

  // A paused task's job stays; running it does nothing.
  ASSERT_FALSE(s->PauseTask("nightly"));
  ASSERT_FALSE(s->RunTaskNow("nightly"));
  s->WaitIdle();
  EXPECT_EQ(calls.load(), 1);

  auto missing = s->RunTaskNow("nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Text(), "task not found: nope");
  EXPECT_TRUE(s->PauseTask("nope").Is(global::errs::kNotFound));
  EXPECT_TRUE(s->ResumeTask("nope").Is(global::errs::kNotFound));
}

TEST_P(SchedulerTest, DeleteRemovesRowLogsJobAndCallbackAndAlwaysReportsDeleted) {
  auto s = Make();
  std::atomic<int> calls{0};
  ASSERT_FALSE(s->RegisterCallback("gone", [&](const context::Context&, const std::string&, const TaskData&) {
    ++calls;
    return global::Error{};
  }));
  ASSERT_FALSE(s->CreateRepeatingTask("gone", "Gone", "0 * * * *"));
  std::vector<TaskLog> rows(120);
  for (auto& r : rows) {
    r.TaskID = "gone";
    r.StartedAt = r.CreatedAt = start_;
  }
  ASSERT_FALSE(h_.InsertMany(rows));
  ASSERT_FALSE(s->DeleteTask("gone"));
  s->WaitIdle();
  EXPECT_TRUE(Logs("gone").empty());
  EXPECT_FALSE(*s->HasTask("gone"));
  EXPECT_EQ(recorder_.Events("gone"), (std::vector<std::string>{"deleted"}));
  Advance(1h, *s);
  EXPECT_EQ(calls.load(), 0);
  EXPECT_TRUE(s->RunTaskNow("gone"));
  // The callback went with the task: a new one may be registered.
  EXPECT_FALSE(s->RegisterCallback("gone", [](const context::Context&, const std::string&, const TaskData&) {
    return global::Error{};
  }));

  ASSERT_FALSE(s->DeleteTask("never-was"));
  s->WaitIdle();
  EXPECT_EQ(recorder_.Events("never-was"), (std::vector<std::string>{"deleted"}));
}

TEST_P(SchedulerTest, AutodestroyRemovesAOneTimeTaskAfterSuccess) {
  auto s = Make();
  ASSERT_FALSE(s->CreateOneTimeTask("tmp", "Tmp", start_.Add(-1h), {scheduler::WithAutodestroy(true)}));
  s->WaitIdle();
  EXPECT_FALSE(*s->HasTask("tmp"));
  EXPECT_TRUE(Logs("tmp").empty());
  EXPECT_EQ(recorder_.Events("tmp"), (std::vector<std::string>{"started", "completed", "deleted"}));
}

TEST_P(SchedulerTest, LogPagesDefaultTheirArgumentsAndSortOnlyByColumns) {
  auto s = Make();
  std::vector<TaskLog> rows(25);
  for (int i = 0; i < 25; ++i) {
    rows[i].TaskID = "paged";
    // Created in reverse of their retry numbers.
    rows[i].Retry = i;
    rows[i].StartedAt = rows[i].CreatedAt = start_.Add(std::chrono::minutes(25 - i));
  }
  ASSERT_FALSE(h_.InsertMany(rows));
  TaskLog other{.TaskID = "other", .StartedAt = start_, .CreatedAt = start_};
  ASSERT_FALSE(h_.Insert(other));

  auto first = s->GetTaskLogs("paged", 0, 0, "", "");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->Page, 1);
  EXPECT_EQ(first->TotalCount, 25);
  EXPECT_EQ(first->TotalPages, 3);
  ASSERT_EQ(first->Logs.size(), 10u);
  EXPECT_EQ(first->Logs[0].Retry, 24);  // oldest first by created_at

  auto third = s->GetTaskLogs("paged", 3, 10, "retry", "DESC");
  ASSERT_TRUE(third.ok());
  ASSERT_EQ(third->Logs.size(), 5u);
  EXPECT_EQ(third->Logs[0].Retry, 4);
  EXPECT_EQ(third->Logs[4].Retry, 0);

  struct Case {
    const char* sort_by;
    const char* dir;
    int want_first_retry;
  };
  const Case cases[] = {
      {"retry", "asc", 0},           {"retry", "Desc", 24},
      {"not_a_column", "asc", 24},   {"retry; DROP TABLE tasks", "asc", 24},
      {"retry", "desc; DROP TABLE task_logs", 0}, {"created_at", "desc", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.sort_by) + " " + tc.dir);
    auto page = s->GetTaskLogs("paged", 1, 5, tc.sort_by, tc.dir);
    ASSERT_TRUE(page.ok()) << page.error().Text();
    ASSERT_EQ(page->Logs.size(), 5u);
    EXPECT_EQ(page->Logs[0].Retry, tc.want_first_retry);
  }
  auto beyond = s->GetTaskLogs("paged", 1'000'000'000, 500, "", "");
  ASSERT_TRUE(beyond.ok());
  EXPECT_TRUE(beyond->Logs.empty());
  EXPECT_EQ(Logs("paged").size(), 25u);
}

TEST_P(SchedulerTest, RetentionDropsOldRowsThenTrimsEachTaskToItsNewest) {
  auto s = Make({scheduler::WithMaxLogTTL(1h), scheduler::WithMaxLogEntriesPerTask(5)});
  ASSERT_TRUE(*s->HasTask("scheduler-log-cleanup"));
  Task cleanup = Row("scheduler-log-cleanup");
  EXPECT_EQ(cleanup.CronPattern, "0 * * * *");
  EXPECT_TRUE(cleanup.UseLocking);
  EXPECT_EQ(cleanup.TimeoutSec, 300);
  EXPECT_EQ(cleanup.Name, "Clean up old task logs");

  auto add = [&](const std::string& task, int n, global::Time first) {
    std::vector<TaskLog> rows(n);
    for (int i = 0; i < n; ++i) {
      rows[i].TaskID = task;
      rows[i].Retry = i;  // marks the row's age: higher is newer
      rows[i].StartedAt = rows[i].CreatedAt = first.Add(std::chrono::minutes(i));
    }
    ASSERT_FALSE(h_.InsertMany(rows));
  };
  add("busy", 4, start_.Add(-3h));   // older than the hour: all go
  add("busy", 8, start_.Add(-30min));  // the newest 5 stay
  add("quiet", 3, start_.Add(-20min));
  logging::Capture capture;
  ASSERT_FALSE(s->RunTaskNow("scheduler-log-cleanup"));
  s->WaitIdle();

  auto busy = Logs("busy");
  std::vector<int> kept;
  for (const auto& r : busy) kept.push_back(r.Retry);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_EQ(Logs("quiet").size(), 3u);
  EXPECT_EQ(Logs("scheduler-log-cleanup").size(), 1u);
  EXPECT_TRUE(capture.Contains(logging::Level::kInfo, "Deleted 4 task logs older than 2026-05-01T09:00:00Z"));
  EXPECT_TRUE(capture.Contains(logging::Level::kInfo, "Deleted 3 excess logs for task busy (keeping 5 most recent)"));
  EXPECT_TRUE(capture.Contains(logging::Level::kInfo, "Total task logs deleted: 7"));

  // Both limits off: the task goes; either back on: it returns.
  ASSERT_FALSE(s->SetMaxLogTTL(0s));
  EXPECT_TRUE(*s->HasTask("scheduler-log-cleanup"));
  ASSERT_FALSE(s->SetMaxLogEntriesPerTask(0));
  EXPECT_FALSE(*s->HasTask("scheduler-log-cleanup"));
  EXPECT_TRUE(Logs("scheduler-log-cleanup").empty());
  ASSERT_FALSE(s->SetMaxLogEntriesPerTask(2));
  EXPECT_TRUE(*s->HasTask("scheduler-log-cleanup"));
  // The re-created task runs hourly with its callback again.
  Advance(1h, *s);
  EXPECT_EQ(Logs("busy").size(), 2u);
}

TEST_P(SchedulerTest, ARestartSchedulesStoredTasksAgain) {
  std::atomic<int> ticks{0};
  auto tick = [&](const context::Context&, const std::string&, const TaskData&) {
    ++ticks;
    return global::Error{};
  };
  {
    auto first = Make();
    ASSERT_FALSE(first->CreateRepeatingTaskWithInterval("tick", "Tick", 90s));
    ASSERT_FALSE(first->CreateOneTimeTask("later", "Later", start_.Add(1h)));
    ASSERT_FALSE(first->CreateRepeatingTask("paused", "Paused", "* * * * *"));
    ASSERT_FALSE(first->PauseTask("paused"));
    first->WaitIdle();
    auto created = recorder_.Of("tick");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].event, "created");
    EXPECT_EQ(created[0].payload["cron_pattern"], "interval:1m30s");
    EXPECT_EQ(created[0].payload["type"], "repeating");
    EXPECT_FALSE(created[0].payload.contains("scheduled_at"));
  }
  EXPECT_EQ(Row("tick").CronPattern, "interval:1m30s");
  // Down for two hours: the one-time task's moment passes meanwhile.
  clock_.Advance(2h);

  auto second = scheduler::NewScheduler(Reopen(), {}, {.clock = &clock_, .workers = 4});
  ASSERT_FALSE(second->RegisterCallback("tick", tick));
  // "later" has no callback in this run: it still runs and succeeds.
  ASSERT_FALSE(second->LoadExistingTasks());
  second->WaitIdle();
  EXPECT_EQ(Row("later").Status, "completed");
  ASSERT_EQ(Logs("later").size(), 1u);
  EXPECT_TRUE(Logs("later")[0].Success);

  clock_.Advance(89s);
  second->WaitIdle();
  EXPECT_EQ(ticks.load(), 0);
  clock_.Advance(1s);
  second->WaitIdle();
  EXPECT_EQ(ticks.load(), 1);
  clock_.Advance(90s);
  second->WaitIdle();
  EXPECT_EQ(ticks.load(), 2);
  // A paused row is not scheduled at start; it has no job to run.
  EXPECT_EQ(second->RunTaskNow("paused").Text(), "task not found: paused");
  // Loading twice schedules nothing twice.
  ASSERT_FALSE(second->LoadExistingTasks());
  clock_.Advance(90s);
  second->WaitIdle();
  EXPECT_EQ(ticks.load(), 3);
}

TEST_P(SchedulerTest, ImmediateRunsOnceAtOnceBesidesTheSchedule) {
  auto s = Make();
  std::atomic<int> calls{0};
  ASSERT_FALSE(s->RegisterCallback("now", [&](const context::Context&, const std::string&, const TaskData&) {
    ++calls;
    return global::Error{};
  }));
  ASSERT_FALSE(s->CreateRepeatingTaskWithInterval("now", "Now", 10min, {scheduler::WithImmediate(true)}));
  s->WaitIdle();
  EXPECT_EQ(calls.load(), 1);
  Advance(10min, *s);
  EXPECT_EQ(calls.load(), 2);
  ASSERT_FALSE(s->SetTaskImmediate("now", false));
  EXPECT_FALSE(Row("now").Immediate);
}

TEST_P(SchedulerTest, FiresDueWhileHeldRunOnceWhenTheLastHoldEnds) {
  auto s = Make();
  std::atomic<int> calls{0};
  ASSERT_FALSE(s->RegisterCallback("tick", [&](const context::Context&, const std::string&, const TaskData&) {
    ++calls;
    return global::Error{};
  }));
  ASSERT_FALSE(s->CreateRepeatingTaskWithInterval("tick", "Tick", 1min));
  {
    auto outer = s->Hold(0ms);
    EXPECT_TRUE(outer.drained());
    {
      auto inner = s->Hold(0ms);
      Advance(1min, *s);
      ASSERT_FALSE(s->RunTaskNow("tick"));
      Advance(1min, *s);
    }
    s->WaitIdle();
    EXPECT_EQ(calls.load(), 0) << "an inner hold ending leaves the outer one";
    EXPECT_TRUE(Logs("tick").empty());
  }
  s->WaitIdle();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(Logs("tick").size(), 1u);
  Advance(1min, *s);
  EXPECT_EQ(calls.load(), 2) << "the schedule goes on as before";
}

TEST_P(SchedulerTest, HoldWaitsForFiresAlreadyStarted) {
  auto s = Make();
  std::promise<void> entered, go;
  std::shared_future<void> go_f = go.get_future().share();
  ASSERT_FALSE(s->RegisterCallback("slow", [&](const context::Context&, const std::string&, const TaskData&) {
    entered.set_value();
    go_f.wait();
    return global::Error{};
  }));
  ASSERT_FALSE(s->CreateOneTimeTask("slow", "Slow", start_.Add(1min)));
  clock_.Advance(1min);
  entered.get_future().wait();
  EXPECT_FALSE(s->Hold(0ms).drained()) << "the run in progress had not ended";
  auto waited = std::async(std::launch::async, [&] { return s->Hold(std::chrono::hours(1)).drained(); });
  go.set_value();
  EXPECT_TRUE(waited.get());
  s->WaitIdle();
  ASSERT_EQ(Logs("slow").size(), 1u);
  EXPECT_TRUE(Logs("slow")[0].Success);
}

// The main scheduler read where nobody installed its state: the process
// stops naming the state instead of handing out an object nobody owns; once
// a state is installed the same reads work.
TEST(MainSchedulerDeathTest, ReadWithoutAnInstalledStateStopsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(global::SlotOf<scheduler::State>().Installed(), nullptr);
  EXPECT_DEATH(scheduler::Main(), "global: no scheduler::State installed; make a services::Services");
  EXPECT_DEATH(scheduler::EndMain(), "no scheduler::State installed");
  auto state = scheduler::InstallState();
  EXPECT_EQ(scheduler::Main(), nullptr);
  scheduler::EndMain();
  EXPECT_EQ(scheduler::Main(), nullptr);
}

// The main scheduler on a main SQLite database in a directory of its own,
// which a restore closes and opens again while the scheduler runs.
class MainSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("scheduler-main-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", (dir_ / "terminal.db").string())));
  }
  void TearDown() override {
    scheduler::EndMain();
    sched_state_.Reset();
    if (auto h = db::MainDB()) h.Close();
    main_db_.Reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  clk::Fake clock_{global::Time::Date(2026, 5, 1, 10, 0, 0, 0, global::Location::UTC()).ToSys()};
  clk::ScopedDefault use_clock_{clock_};
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<scheduler::State> sched_state_ = scheduler::InstallState();
};

TEST_F(MainSchedulerTest, TasksRunOnTheDatabaseARestoreOpened) {
  Scheduler* s = scheduler::InitMain({.clock = &clock_, .workers = 2});
  ASSERT_NE(s, nullptr);
  std::atomic<int> calls{0};
  ASSERT_FALSE(s->RegisterCallback("sync", [&](const context::Context&, const std::string&, const TaskData&) {
    ++calls;
    return global::Error{};
  }));
  ASSERT_FALSE(s->CreateRepeatingTaskWithInterval("sync", "Sync", 1min, {scheduler::WithLocking(true)}));
  auto archive = db::Backup(dir_.string(), "with-task");
  ASSERT_TRUE(archive.ok()) << archive.error().Text();
  auto restored = db::Restorer{}.Restore(*archive);
  ASSERT_TRUE(restored.ok()) << restored.error().Text();

  logging::Capture log;
  clock_.Advance(1min);
  s->WaitIdle();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_FALSE(log.Contains(logging::Level::kError, "Failed to load task 'sync'")) << log.Text();
  // The run and later changes land in the restored file.
  auto runs = db::MainDB().Count<TaskLog>("task_id = ? AND success = ?", {"sync", true});
  ASSERT_TRUE(runs.ok()) << runs.error().Text();
  EXPECT_EQ(*runs, 1);
  ASSERT_FALSE(s->PauseTask("sync"));
  auto paused = db::MainDB().First<Task>("id = ?", {"sync"});
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(paused->Status, "paused");
}

INSTANTIATE_TEST_SUITE_P(Dialects, SchedulerTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
