// Sampling, gauges, tickers, restarts, settings and pruning on a fake clock.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/metrics.hpp"
#include "global/logging.hpp"
#include "monitor/fixture.hpp"
#include "monitor/monitor.hpp"

namespace {

using namespace std::chrono_literals;
using montest::kStartMs;
using montest::MonitorTest;

// Times (ms after the start) at which a ticker ran.
class Runs {
 public:
  monitor::TickerFunc Fn() {
    return [this](clk::TimePoint at) {
      std::lock_guard lk(mu_);
      seen_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() - kStartMs);
    };
  }
  std::vector<std::int64_t> Seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<std::int64_t> seen_;
};

TEST_F(MonitorTest, InitOpensMetricsDbInTheCoreDataDirAndRecordsEachStart) {
  Start();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "app/metrics.db"));
  EXPECT_EQ(monitor::StartedAt(), kStartMs);
  clock_.Advance(90s);
  Restart();
  EXPECT_EQ(monitor::StartedAt(), kStartMs + 90'000);
  auto rows = monitor::DB().Find<monitor::Restart>({}, {}, {.order = "timestamp ASC"});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Timestamp, kStartMs);
  EXPECT_EQ((*rows)[1].Timestamp, kStartMs + 90'000);
}

// A transaction on the metrics database that reads before it writes (as a
// table migration does) while another connection writes in between must
// wait for that writer, not fail with "database is locked".
TEST_F(MonitorTest, AReadThenWriteTransactionWaitsForAConcurrentWriter) {
  Start();
  db::DB first = monitor::DB();
  auto second = db::Open({.dialect = db::Dialect::kSQLite,
                          .dsn = (dir_ / "app/metrics.db") + std::string(db::kSQLiteParams)});
  ASSERT_TRUE(second.ok()) << second.error().Text();
  std::future<global::Error> other;
  auto err = first.Transaction([&](const db::DB& tx) -> global::Error {
    auto read = tx.Query("SELECT COUNT(*) FROM restarts");
    if (!read.ok()) return read.error();
    other = std::async(std::launch::async, [&] {
      auto r = second->Exec("INSERT INTO restarts (timestamp) VALUES (1)");
      return r.ok() ? global::Error{} : r.error();
    });
    // Long enough for the other write to commit had it not had to wait.
    other.wait_for(300ms);
    auto wrote = tx.Exec("INSERT INTO restarts (timestamp) VALUES (2)");
    return wrote.ok() ? global::Error{} : wrote.error();
  });
  EXPECT_FALSE(err) << err.Text();
  ASSERT_TRUE(other.valid());
  EXPECT_FALSE(other.get());
  (void)second->Close();
}

TEST_F(MonitorTest, ASampleIsStoredAtTheClockTimeWithTheProcessFigures) {
  Start();
  clock_.Advance(1500ms);
  std::vector<std::jthread> idle(3);
  std::latch go(1);
  for (auto& t : idle) t = std::jthread([&] { go.wait(); });
  const monitor::Sample s = monitor::SampleOnce();
  go.count_down();
  EXPECT_EQ(s.Timestamp, kStartMs + 1500);
  EXPECT_GT(s.RSS, 1u << 20);                  // a running test binary holds more than a megabyte
  EXPECT_GE(s.NumGoroutine, 4u);                // this thread and the three waiting ones
  EXPECT_GE(s.HeapSys, s.HeapInuse);
  EXPECT_GT(s.HeapInuse, 0u);
  EXPECT_EQ(s.GCPauseNs, 0u);
  EXPECT_EQ(s.GCCPUFraction, 0.0);
  auto stored = monitor::DB().First<monitor::Sample>("timestamp = ?", {kStartMs + 1500});
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ(stored->RSS, s.RSS);
  EXPECT_EQ(stored->NumGoroutine, s.NumGoroutine);
  // No gauge registered: no gauge row.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gauge_samples"), 0);
}

TEST_F(MonitorTest, GaugesGiveOneRowPerEntryAndAThrowingGaugeIsLoggedWhileTheOthersAreStored) {
  Start();
  db::DB main = db::MainDB();
  db::RegisterCallbacks(main, "main");
  std::int64_t twice = 0;
  monitor::Register("db.main.reads_per_sec", db::ReadsPerSecGauge("main", clock_),
                    {monitor::WithCategory("Database"), monitor::WithLabel("Main DB Reads/s")});
  monitor::Register("broken.gauge", []() -> std::int64_t { throw std::runtime_error("boom"); });
  monitor::Register("twice", [&] { return ++twice; });
  monitor::Register("twice", [&] { return 100 + twice; }, {monitor::WithLabel("Second")});

  for (int i = 0; i < 10; ++i) ASSERT_TRUE(main.Query("SELECT 1").ok());
  logging::Capture log;
  clock_.Advance(2s);
  monitor::SampleOnce();
  EXPECT_TRUE(log.Contains(logging::Level::kError, "[monitor] gauge broken.gauge failed: boom")) << log.Text();
  clock_.Advance(1s);
  monitor::SampleOnce();

  auto rows = monitor::DB().Find<monitor::GaugeSample>({}, {}, {.order = "name ASC, timestamp ASC, value ASC"});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.Name + "@" + std::to_string(r.Timestamp - kStartMs) + "=" + std::to_string(r.Value));
  EXPECT_EQ(got, (std::vector<std::string>{"db.main.reads_per_sec@2000=5", "db.main.reads_per_sec@3000=0",
                                           "twice@2000=1", "twice@2000=101", "twice@3000=2", "twice@3000=102"}));
  auto meta = monitor::GetGaugeMeta();
  EXPECT_EQ(meta.size(), 3u);
  EXPECT_EQ(meta["twice"].Label, "Second");  // the later entry wins
  EXPECT_EQ(meta["db.main.reads_per_sec"].Category, "Database");
}

TEST_F(MonitorTest, TickersRunAtTheFirstSampleAtOrAfterTheirDueTime) {
  struct Case {
    std::string name;
    clk::Duration every;
    std::int64_t interval_s;
    int samples;
    std::vector<std::int64_t> want;  // ms after the start
  } cases[] = {
      {"five seconds on one-second samples", 5s, 1, 11, {0, 5000, 10000}},
      {"five seconds on minute samples", 5s, 60, 3, {0, 60000, 120000}},
      {"one minute on seven-second samples", 60s, 7, 12, {0, 63000}},
      {"shorter than the interval: every sample", 500ms, 2, 3, {0, 2000, 4000}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clock_.Set(clk::FromUnix(montest::kStart));
    Restart();
    Runs runs;
    monitor::RegisterTicker("t", tc.every, runs.Fn());
    for (int i = 0; i < tc.samples; ++i) {
      monitor::SampleOnce();
      monitor::WaitTickers();
      clock_.Advance(std::chrono::seconds(tc.interval_s));
    }
    EXPECT_EQ(runs.Seen(), tc.want);
  }
}

TEST_F(MonitorTest, ATickerStillRunningIsNotStartedAgainUntilItReturns) {
  Start();
  std::atomic<int> started{0};
  std::latch release(1);
  monitor::RegisterTicker("slow", 1s, [&](clk::TimePoint) {
    if (++started == 1) release.wait();
  });
  monitor::SampleOnce();
  ASSERT_TRUE(montest::WaitUntil([&] { return started == 1; }));
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(1s);
    monitor::SampleOnce();
  }
  EXPECT_EQ(started, 1);
  release.count_down();
  monitor::WaitTickers();
  clock_.Advance(1s);
  monitor::SampleOnce();
  monitor::WaitTickers();
  EXPECT_EQ(started, 2);
}

TEST_F(MonitorTest, RegisteringATickerAgainReplacesItAndTheNewOneIsDueAtOnce) {
  Start();
  Runs old_runs, new_runs;
  monitor::RegisterTicker("flush", 60s, old_runs.Fn());
  monitor::SampleOnce();
  monitor::WaitTickers();
  clock_.Advance(1s);
  monitor::RegisterTicker("flush", 60s, new_runs.Fn());
  monitor::SampleOnce();
  monitor::WaitTickers();
  EXPECT_EQ(old_runs.Seen(), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(new_runs.Seen(), (std::vector<std::int64_t>{1000}));
}

// What a ticker uses may end once it is unregistered: the run in flight has
// returned by then, and no later sample starts another.
TEST_F(MonitorTest, AnUnregisteredTickerHasFinishedItsRunAndNeverRunsAgain) {
  Start();
  std::atomic<int> started{0};
  std::atomic<bool> finished{false};
  std::latch release(1);
  monitor::RegisterTicker("slow", 1s, [&](clk::TimePoint) {
    ++started;
    release.wait();
    finished = true;
  });
  Runs other;
  monitor::RegisterTicker("other", 1s, other.Fn());
  monitor::SampleOnce();
  ASSERT_TRUE(montest::WaitUntil([&] { return started == 1; }));
  std::atomic<bool> calling{false};
  auto unregistered = std::async(std::launch::async, [&] {
    calling = true;
    monitor::UnregisterTicker("slow");
    return finished.load();  // read the moment UnregisterTicker returns
  });
  // The run is released once the call is under way; a call that returned
  // without waiting reads `finished` still false.
  ASSERT_TRUE(montest::WaitUntil([&] { return calling.load(); }));
  release.count_down();
  EXPECT_TRUE(unregistered.get()) << "UnregisterTicker returned while the run was still going";
  monitor::WaitTickers();
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(1s);
    monitor::SampleOnce();
    monitor::WaitTickers();
  }
  EXPECT_EQ(started, 1);
  EXPECT_EQ(other.Seen(), (std::vector<std::int64_t>{0, 1000, 2000, 3000}));
  monitor::UnregisterTicker("never registered");  // ignored
}

TEST_F(MonitorTest, AThrowingTickerIsLoggedWithItsNameAndRunsAgainWhenDue) {
  Start();
  std::atomic<int> calls{0};
  monitor::RegisterTicker("ratelimit-events", 5s, [&](clk::TimePoint) {
    ++calls;
    throw std::runtime_error("disk full");
  });
  Runs other;
  monitor::RegisterTicker("other", 1s, other.Fn());
  logging::Capture log;
  for (int i = 0; i < 6; ++i) {
    monitor::SampleOnce();
    monitor::WaitTickers();
    clock_.Advance(1s);
  }
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(log.Contains(logging::Level::kError, "[monitor] ticker ratelimit-events panicked: disk full"))
      << log.Text();
  EXPECT_EQ(other.Seen().size(), 6u);
}

TEST_F(MonitorTest, WithoutAnOpenDatabaseNothingIsStoredAndNoTickerRuns) {
  // The data directory's place is taken by a file: Init fails.
  { std::ofstream(dir_ / "app") << "not a directory"; }
  EXPECT_TRUE(monitor::Init({.clock = &clock_, .start_loops = false}));
  EXPECT_FALSE(monitor::DB());
  Runs runs;
  monitor::RegisterTicker("t", 1s, runs.Fn());
  const monitor::Sample s = monitor::SampleOnce();
  monitor::WaitTickers();
  EXPECT_EQ(s.Timestamp, kStartMs);
  EXPECT_TRUE(runs.Seen().empty());
}

TEST_F(MonitorTest, SettingsOutsideTheirRangeFallBackAndChangesApplyAtOnce) {
  // Values written past the validation, as an old or hand-edited row may be.
  db::DB main = db::MainDB();
  ASSERT_TRUE(main.Exec("UPDATE settings SET value = '0' WHERE key = 'app.monitor.metrics.sampleInterval'").ok());
  ASSERT_TRUE(main.Exec("UPDATE settings SET value = '-3' WHERE key = 'app.monitor.metrics.retentionDays'").ok());
  Start();
  EXPECT_EQ(monitor::SampleIntervalSeconds(), 1);
  EXPECT_EQ(monitor::RetentionDays(), 7);
  ASSERT_FALSE(Core().SetInt(0, "monitor.metrics.retentionDays", 30));
  ASSERT_FALSE(Core().SetInt(0, "monitor.metrics.sampleInterval", 15));
  EXPECT_EQ(monitor::RetentionDays(), 30);
  EXPECT_EQ(monitor::SampleIntervalSeconds(), 15);
  // The validation keeps the store's own path in range.
  EXPECT_TRUE(Core().SetInt(0, "monitor.metrics.sampleInterval", 0));
  EXPECT_EQ(monitor::SampleIntervalSeconds(), 15);
}

TEST_F(MonitorTest, PruningDropsSamplesOlderThanTheRetentionAndKeepsRestarts) {
  ASSERT_FALSE(Core().SetInt(0, "monitor.metrics.retentionDays", 2));
  Start();
  const std::int64_t day = 24LL * 3600 * 1000;
  const std::int64_t now = kStartMs + 3 * day;
  for (std::int64_t at : {kStartMs, now - 2 * day - 1, now - 2 * day, now - 1}) {
    monitor::Sample s{.Timestamp = at};
    ASSERT_FALSE(monitor::DB().Insert(s));
    monitor::GaugeSample g{.Timestamp = at, .Name = "g", .Value = 1};
    ASSERT_FALSE(monitor::DB().Insert(g));
  }
  clock_.Set(clk::FromUnix(montest::kStart) + std::chrono::milliseconds(3 * day));
  monitor::PruneOnce();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM samples"), 2);
  EXPECT_EQ(Scalar("SELECT MIN(timestamp) FROM samples"), now - 2 * day);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gauge_samples"), 2);
  EXPECT_EQ(Scalar("SELECT MIN(timestamp) FROM gauge_samples"), now - 2 * day);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM restarts"), 1);
}

TEST_F(MonitorTest, TheLoopSamplesAtStartAndThenEveryInterval) {
  ASSERT_FALSE(Core().SetInt(0, "monitor.metrics.sampleInterval", 5));
  ASSERT_FALSE(monitor::Init({.clock = &clock_}));
  // The sampler and the pruner sleep once the first sample is in.
  ASSERT_TRUE(clock_.WaitForSleepers(2));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM samples"), 1);
  clock_.Advance(4s);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM samples"), 1);
  clock_.Advance(1s);
  ASSERT_TRUE(montest::WaitUntil([&] { return Scalar("SELECT COUNT(*) FROM samples") == 2; }));
  EXPECT_EQ(Scalar("SELECT MAX(timestamp) FROM samples"), kStartMs + 5000);
}

TEST(MonitorWindow, MissingOrUnusableBoundsGiveTheLastHour) {
  constexpr std::int64_t now = 10'000'000;
  struct Case {
    std::string since, until;
    std::int64_t want_since, want_until;
  } cases[] = {
      {"", "", now - 3'600'000, now},
      {"0", "", now - 3'600'000, now},
      {"-5", "-1", now - 3'600'000, now},
      {"abc", "12x", now - 3'600'000, now},
      {"1000", "2000", 1000, 2000},
      {"1000", "", 1000, now},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.since + "|" + tc.until);
    auto [since, until] = monitor::Window(tc.since, tc.until, now);
    EXPECT_EQ(since, tc.want_since);
    EXPECT_EQ(until, tc.want_until);
  }
}

}  // namespace
