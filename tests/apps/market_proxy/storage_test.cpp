// The candle store on real DuckDB files: opening and its tasks, the queue
// and the flush, reads, aggregation, files, truncation and cleanup.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "apps/market_proxy/storage.hpp"
#include "global/logging.hpp"
#include "store_fixture.hpp"
#include "support/held_write_lock.hpp"
#include "support/wait_until.hpp"

namespace {

using global::Time;
using market_proxy::Candle;
using market_proxy::ExportOptions;
using mptest::C;
using mptest::k2024;

Time T(std::int64_t unix) { return Time::FromUnix(unix); }

market_proxy::Timeframe TF(std::string_view text) {
  auto tf = plugin_common::trading::TimeframeFromString(text);
  EXPECT_TRUE(tf.ok()) << text;
  return *tf;
}

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class Storage : public mptest::StoreTest {};

TEST_F(Storage, OpeningCreatesTheTasksAndAcceptsExistingOnes) {
  // The scheduler keeps tasks across restarts: one already stored is fine.
  ASSERT_FALSE(sched_->CreateRepeatingTask("market-proxy-flush", "Market Proxy Data Flush", "10 * * * * *"));
  logging::Capture logs;
  auto& s = Store();
  EXPECT_TRUE(s.IsReady());
  for (const char* id : {"market-proxy-flush", "market-proxy-checkpoint"}) {
    auto has = sched_->HasTask(id);
    ASSERT_TRUE(has.ok());
    EXPECT_TRUE(*has) << id;
  }
  auto tasks = sched_->ListTasks();
  ASSERT_TRUE(tasks.ok());
  for (const auto& t : *tasks) {
    if (t.ID == "market-proxy-checkpoint") {
      EXPECT_EQ(t.Name, "Market Proxy WAL Checkpoint");
      EXPECT_EQ(t.CronPattern, "interval:5m0s");
    }
    if (t.ID == "market-proxy-flush") EXPECT_EQ(t.CronPattern, "10 * * * * *");
  }
  EXPECT_TRUE(logs.Contains(logging::Level::kInfo, "Opening DuckDB at " + (dir_ / "market_proxy.duckdb") + " ..."));
  EXPECT_TRUE(logs.Contains(logging::Level::kInfo, "DuckDB opened in "));
  EXPECT_TRUE(logs.Contains(logging::Level::kInfo, "DuckDB fully initialised in "));

  // The flush task writes the queue.
  s.QueueCandle(C("BTC", k2024, "1", "2", "0.5", "1.5", "10"));
  ASSERT_FALSE(sched_->RunTaskNow("market-proxy-flush"));
  sched_->WaitIdle();
  EXPECT_EQ(All("BTC").size(), 1u);
  ASSERT_FALSE(sched_->RunTaskNow("market-proxy-checkpoint"));
  sched_->WaitIdle();
  for (const char* id : {"market-proxy-flush", "market-proxy-checkpoint"}) {
    auto logs_page = sched_->GetTaskLogs(id, 1, 10, "", "");
    ASSERT_TRUE(logs_page.ok());
    ASSERT_EQ(logs_page->Logs.size(), 1u) << id;
    EXPECT_TRUE(logs_page->Logs[0].Success) << id << ": " << logs_page->Logs[0].Error;
  }
  EXPECT_FALSE(logs.Contains(logging::Level::kWarn, "WAL checkpoint failed"));
}

TEST_F(Storage, UnusablePathFailsEveryOperationAndRegistersNoTask) {
  testsupport::WriteFile(dir_ / "not-a-dir", "x");
  logging::Capture logs;
  auto s = Make(dir_ / "not-a-dir/market_proxy.duckdb");
  auto err = s->WaitReady(context::Background());
  ASSERT_TRUE(err);
  const std::string prefix = "failed to open duckdb: ";
  EXPECT_EQ(err.Text().rfind(prefix, 0), 0u) << err.Text();
  EXPECT_TRUE(s->IsReady());
  EXPECT_TRUE(logs.Contains(logging::Level::kError, prefix));

  std::vector<std::pair<std::string, global::Error>> results = {
      {"GetMarketMetadata", s->GetMarketMetadata("BTC").error()},
      {"GetCachedMetadata", s->GetCachedMetadata("BTC").error()},
      {"GetMaxTime", s->GetMaxTime("BTC").error()},
      {"GetMinTime", s->GetMinTime("BTC").error()},
      {"GetCandles", s->GetCandles("BTC", T(0), T(k2024), "asc", 0).error()},
      {"GetAggregatedCandles", s->GetAggregatedCandles("BTC", T(0), T(k2024), TF("1h"), 0, "asc").error()},
      {"ExportMarketData", s->ExportMarketData("BTC", dir_ / "x.csv", {.Timeframe = TF("1m"), .Format = "csv"})},
      {"ExportMarket", s->ExportMarket("BTC", dir_ / "x.parquet")},
      {"ExportMarketRange", s->ExportMarketRange("BTC", dir_ / "x.parquet", T(0), T(k2024))},
      {"ImportMarket", s->ImportMarket(dir_ / "x.parquet", "BTC")},
      {"TruncateMarket", s->TruncateMarket("BTC")},
      {"CleanupOldCandles", s->CleanupOldCandles("BTC", 5).error()},
  };
  for (const auto& [op, e] : results) {
    SCOPED_TRACE(op);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), err.Text());
  }
  s->QueueCandle(C("BTC", k2024, "1", "1", "1", "1", "1"));
  s->Flush();
  EXPECT_EQ(s->QueuedCount(), 0u);
  EXPECT_FALSE(s->Close());
  for (const char* id : {"market-proxy-flush", "market-proxy-checkpoint"}) {
    auto has = sched_->HasTask(id);
    ASSERT_TRUE(has.ok());
    EXPECT_FALSE(*has) << id;
  }
  EXPECT_TRUE(sched_->RunTaskNow("market-proxy-flush"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x.csv"));
}

int Openings(const logging::Capture& logs) {
  const std::string text = logs.Text();
  int n = 0;
  for (auto at = text.find("Opening DuckDB at "); at != std::string::npos; at = text.find("Opening DuckDB at ", at + 1)) {
    ++n;
  }
  return n;
}

bool HasTask(scheduler::Scheduler& sched, const char* id) {
  auto has = sched.HasTask(id);
  EXPECT_TRUE(has.ok());
  return has.ok() && *has;
}

TEST_F(Storage, AStoreNeverUsedOpensNothingAndClosesCleanly) {
  logging::Capture logs;
  const std::string file = dir_ / "market_proxy.duckdb";
  auto s = Make(file);
  s->Flush();  // the flush task's work on an unused store
  EXPECT_EQ(s->QueuedCount(), 0u);
  EXPECT_FALSE(s->IsReady());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(HasTask(*sched_, "market-proxy-flush"));
  EXPECT_FALSE(HasTask(*sched_, "market-proxy-checkpoint"));
  EXPECT_FALSE(s->Close());
  // Closed before any use: later operations fail and still open nothing.
  EXPECT_EQ(s->GetCandles("BTC", T(0), T(k2024), "asc", 0).error().Text(), "candle store closed");
  s->QueueCandle(C("BTC", k2024, "1", "1", "1", "1", "1"));
  EXPECT_EQ(s->QueuedCount(), 0u);
  s.reset();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(Openings(logs), 0) << logs.Text();
  EXPECT_EQ(logs.Text().find("DuckDB"), std::string::npos) << logs.Text();
}

TEST_F(Storage, ConcurrentFirstUsesShareOneOpening) {
  logging::Capture logs;
  auto s = Make();
  constexpr int kUsers = 8;
  std::atomic<int> waiting{0};
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kUsers; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i]() -> std::string {
      waiting.fetch_add(1);
      while (waiting.load() < kUsers) std::this_thread::yield();
      if (i % 2 == 0) {
        s->QueueCandle(C("BTC", k2024 + 60 * i, "1", "2", "0.5", "1.5", "10"));
        return "";
      }
      auto rows = s->GetCandles("BTC", T(0), T(k2024), "asc", 0);
      return rows.ok() ? "" : rows.error().Text();
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), "");
  EXPECT_EQ(Openings(logs), 1) << logs.Text();
  EXPECT_TRUE(s->IsReady());
  EXPECT_TRUE(HasTask(*sched_, "market-proxy-flush"));
  EXPECT_TRUE(HasTask(*sched_, "market-proxy-checkpoint"));
  // The candles queued by the first uses were kept and are written.
  EXPECT_EQ(s->QueuedCount(), static_cast<std::size_t>(kUsers / 2));
  ASSERT_FALSE(sched_->RunTaskNow("market-proxy-flush"));
  sched_->WaitIdle();
  auto rows = s->GetCandles("BTC", T(0), T(k2024 + 3600), "asc", 0);
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(rows->size(), static_cast<std::size_t>(kUsers / 2));
  EXPECT_EQ(Openings(logs), 1);
}

TEST_F(Storage, AFailedOpeningIsReportedToItsCallerAndTriedAgainByTheNext) {
  const std::string blocker = dir_ / "later-a-dir";
  testsupport::WriteFile(blocker, "x");
  logging::Capture logs;
  auto s = Make(blocker + "/market_proxy.duckdb");
  auto first = s->GetMaxTime("BTC");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().Text().rfind("failed to open duckdb: ", 0), 0u) << first.error().Text();
  EXPECT_EQ(Openings(logs), 1);
  EXPECT_FALSE(HasTask(*sched_, "market-proxy-flush"));
  // Each use after a failure tries again.
  EXPECT_EQ(s->GetMinTime("BTC").error().Text(), first.error().Text());
  EXPECT_EQ(Openings(logs), 2);

  ASSERT_TRUE(std::filesystem::remove(blocker));
  ASSERT_TRUE(std::filesystem::create_directory(blocker));
  auto max = s->GetMaxTime("BTC");
  ASSERT_TRUE(max.ok()) << max.error().Text();
  EXPECT_TRUE(max->IsZero());
  EXPECT_EQ(Openings(logs), 3);
  EXPECT_TRUE(std::filesystem::exists(blocker + "/market_proxy.duckdb"));
  EXPECT_TRUE(HasTask(*sched_, "market-proxy-flush"));
  EXPECT_TRUE(HasTask(*sched_, "market-proxy-checkpoint"));
  s->QueueCandle(C("BTC", k2024, "1", "2", "0.5", "1.5", "10"));
  s->Flush();
  EXPECT_EQ(s->GetMaxTime("BTC")->Unix(), k2024);
  EXPECT_EQ(Openings(logs), 3);  // an open store is not opened again
}

// How long a wait on the store's next try may take on a loaded machine.
constexpr auto kLockWait = std::chrono::minutes(2);

// The scheduler's database shared with a writer that holds its write lock:
// every try to create a task while the lock is held fails at once with
// "database is locked", and the lock goes when the test says so.
class BusyScheduler : public mptest::StoreTest {
 protected:
  void SetUp() override {
    mptest::StoreTest::SetUp();
    ASSERT_FALSE(busy_.Open(dir_ / "busy.db"));
    sched_ = scheduler::NewScheduler(busy_.Impatient(), {}, {.clock = &clock_, .workers = 2});
    ASSERT_FALSE(busy_.Hold());
  }

  // A store on a clock of its own, on which only its opening waits; the
  // opening has started (a first use whose caller stopped waiting).
  std::unique_ptr<market_proxy::Storage> MakeOnOwnClock() {
    auto s = std::make_unique<market_proxy::Storage>(market_proxy::StorageOptions{
        .path = dir_ / "market_proxy.duckdb",
        .data_dir = dir_.Path(),
        .scheduler = sched_.get(),
        .broadcast = [](std::string_view, const json::Value&) {},
        .clock = &store_clock_,
    });
    auto [gone, cancel] = context::WithCancel(context::Background());
    cancel();
    EXPECT_TRUE(s->WaitReady(gone));
    return s;
  }
  void TearDown() override { Release(); }

  void Release() { busy_.Release(); }

  testsupport::HeldWriteLock busy_;
  clk::Fake store_clock_{clk::FromUnix(k2024)};
};

TEST_F(BusyScheduler, OpeningWaitsForTheLockAndIsReadyOnceTheTasksExist) {
  logging::Capture logs;
  auto s = MakeOnOwnClock();
  // The first try failed; the opening waits on the clock for the next.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store_clock_.Sleepers() == 1 || s->IsReady(); }, kLockWait));
  ASSERT_FALSE(s->IsReady()) << s->WaitReady(context::Background()).Text();
  EXPECT_TRUE(logs.Contains(logging::Level::kWarn,
                            "failed to schedule flush task (try 1): database is locked; trying again in 250ms"))
      << logs.Text();
  Release();
  store_clock_.Advance(std::chrono::milliseconds(250));
  ASSERT_FALSE(s->WaitReady(context::Background()));
  for (const char* id : {"market-proxy-flush", "market-proxy-checkpoint"}) {
    auto has = sched_->HasTask(id);
    ASSERT_TRUE(has.ok());
    EXPECT_TRUE(*has) << id;
  }
  EXPECT_FALSE(logs.Contains(logging::Level::kError, "failed to schedule"));
  // The flush task writes the queue.
  s->QueueCandle(C("BTC", k2024, "1", "2", "0.5", "1.5", "10"));
  ASSERT_FALSE(sched_->RunTaskNow("market-proxy-flush"));
  sched_->WaitIdle();
  EXPECT_EQ(s->QueuedCount(), 0u);
  auto rows = s->GetCandles("BTC", T(0), T(k2024 + 60), "asc", 0);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(BusyScheduler, OpeningGivesUpAfterItsTriesLeavesNoTaskAndTheNextUseTriesAgain) {
  logging::Capture logs;
  auto s = MakeOnOwnClock();
  // Each failed try waits twice as long as the one before, up to 8 s; the
  // clock moves by exactly that wait once the opening waits.
  struct Case {
    int try_number;
    std::chrono::milliseconds wait;
    std::string text;
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {{1, milliseconds(250), "250ms"}, {2, milliseconds(500), "500ms"},
                                   {3, milliseconds(1000), "1s"},   {4, milliseconds(2000), "2s"},
                                   {5, milliseconds(4000), "4s"},   {6, milliseconds(8000), "8s"},
                                   {7, milliseconds(8000), "8s"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.try_number);
    const std::string line = "failed to schedule flush task (try " + std::to_string(c.try_number) +
                             "): database is locked; trying again in " + c.text;
    ASSERT_TRUE(
        testsupport::WaitUntil([&] { return logs.Contains(logging::Level::kWarn, line) || s->IsReady(); }, kLockWait));
    ASSERT_FALSE(s->IsReady()) << logs.Text();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return store_clock_.Sleepers() == 1; }, kLockWait));
    store_clock_.Advance(c.wait);
  }
  auto err = s->WaitReady(context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to schedule flush task: database is locked");
  EXPECT_TRUE(logs.Contains(logging::Level::kError, "failed to schedule flush task: database is locked"));
  EXPECT_FALSE(logs.Contains(logging::Level::kWarn, "(try 8)"));
  Release();
  for (const char* id : {"market-proxy-flush", "market-proxy-checkpoint"}) {
    auto has = sched_->HasTask(id);
    ASSERT_TRUE(has.ok());
    EXPECT_FALSE(*has) << id;
  }
  // The next use tries again and, the lock gone, opens the store.
  auto rows = s->GetCandles("BTC", T(0), T(k2024), "asc", 0);
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_TRUE(rows->empty());
  for (const char* id : {"market-proxy-flush", "market-proxy-checkpoint"}) {
    auto has = sched_->HasTask(id);
    ASSERT_TRUE(has.ok());
    EXPECT_TRUE(*has) << id;
  }
}

TEST_F(BusyScheduler, AStoreEndedWhileWaitingStopsWaiting) {
  auto s = MakeOnOwnClock();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return store_clock_.Sleepers() == 1 || s->IsReady(); }, kLockWait));
  ASSERT_FALSE(s->IsReady());
  s.reset();  // returns without the clock moving
  EXPECT_EQ(store_clock_.Sleepers(), 0u);
}

TEST_F(Storage, SymbolWithoutRows) {
  auto& s = Store();
  s.QueueCandle(C("OTHER", k2024, "1", "1", "1", "1", "1"));
  s.Flush();
  auto max = s.GetMaxTime("BTC");
  auto min = s.GetMinTime("BTC");
  ASSERT_TRUE(max.ok() && min.ok());
  EXPECT_TRUE(max->IsZero());
  EXPECT_TRUE(min->IsZero());
  auto m = s.GetMarketMetadata("BTC");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Count, 0);
  EXPECT_TRUE(m->OldestTime.IsZero());
  EXPECT_TRUE(m->NewestTime.IsZero());
  EXPECT_TRUE(All("BTC").empty());
  auto agg = s.GetAggregatedCandles("BTC", T(0), T(k2024 * 2), TF("4h"), 0, "");
  ASSERT_TRUE(agg.ok());
  EXPECT_TRUE(agg->empty());
}

TEST_F(Storage, FlushKeepsTheLastQueuedStateAndBroadcastsTheBounds) {
  auto& s = Store();
  s.Flush();  // empty: nothing written, nothing broadcast
  EXPECT_TRUE(Events().empty());

  s.QueueCandle(C("BTC", k2024 + 60, "1", "2", "1", "1.5", "3"));
  s.QueueCandle(C("BTC", k2024, "10", "11", "9", "10.5", "1"));
  s.QueueCandle(C("BTC", k2024 + 60, "1", "2.5", "0.9", "2.25", "4"));  // later state of the same minute
  s.Flush();
  auto rows = All("BTC");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], C("BTC", k2024, "10", "11", "9", "10.5", "1"));
  EXPECT_EQ(rows[1], C("BTC", k2024 + 60, "1", "2.5", "0.9", "2.25", "4"));

  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "market-proxy-data-updated");
  EXPECT_EQ(ev[0].second, (json::Value{{"symbol", "BTC"},
                                       {"candleCount", 2},
                                       {"oldest", "2024-01-01T00:00:00Z"},
                                       {"newest", "2024-01-01T00:01:00Z"}}));
  auto cached = s.GetCachedMetadata("BTC");
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(cached->Count, 2);
  EXPECT_EQ(cached->NewestTime.Unix(), k2024 + 60);

  // States of minutes already stored replace them (the staging path),
  // mixed with new minutes (the appender path) in one flush.
  s.QueueCandle(C("BTC", k2024, "10", "12", "9", "11", "2"));
  s.QueueCandle(C("BTC", k2024 + 120, "2", "2", "2", "2", "5"));
  s.QueueCandle(C("BTC", k2024, "10", "13", "9", "12", "3"));
  s.Flush();
  rows = All("BTC");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], C("BTC", k2024, "10", "13", "9", "12", "3"));
  EXPECT_EQ(rows[2], C("BTC", k2024 + 120, "2", "2", "2", "2", "5"));
  EXPECT_EQ(s.GetCachedMetadata("BTC")->Count, 3);
}

// Runs functions on one thread of its own, one at a time, each call
// returning when its function has run.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() {
    Do(nullptr);
    thread_.join();
  }
  void Do(std::function<void()> fn) {
    std::unique_lock lk(mu_);
    job_ = fn ? std::move(fn) : std::function<void()>([this] { stop_ = true; });
    has_job_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !has_job_; });
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      cv_.wait(lk, [&] { return has_job_; });
      job_();
      has_job_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool has_job_ = false, stop_ = false;
  std::thread thread_;
};

TEST_F(Storage, StatesOfOneMinuteFromSeveralThreadsKeepTheirOrder) {
  auto& s = Store();
  // A proxy's task may resume on another thread between two states of a
  // minute; each thread queues into a shard of its own, and the later
  // state must win whichever shard comes first.
  Worker x, y;
  auto q = [&](Worker& w, std::int64_t minute, std::string v) {
    w.Do([&, minute, v] { s.QueueCandle(C("BTC", k2024 + 60 * minute, v, v, v, v, v)); });
  };
  q(x, 0, "x0");
  q(y, 0, "y0");
  q(y, 1, "old");
  q(x, 1, "new");
  q(x, 2, "old");
  q(y, 2, "new");
  s.Flush();
  auto rows = All("BTC");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Close, "y0");
  EXPECT_EQ(rows[1].Close, "new");
  EXPECT_EQ(rows[2].Close, "new");
}

TEST_F(Storage, FailedBulkWriteNamesTheFailingCandleAndWritesTheRest) {
  auto& s = Store();
  logging::Capture logs;
  s.QueueCandle(C("BTC", k2024, "1", "1", "1", "1", "1"));
  s.QueueCandle(C("ETH", k2024, "\xff", "1", "1", "1", "1"));  // not UTF-8: refused by DuckDB
  s.QueueCandle(C("BTC", k2024 + 60, "2", "2", "2", "2", "2"));
  s.Flush();
  EXPECT_TRUE(logs.Contains(logging::Level::kError,
                            "Failed to insert candle for market 'ETH': duckdb: parameter 3: text is not valid UTF-8"));
  EXPECT_EQ(All("BTC").size(), 2u);
  EXPECT_TRUE(All("ETH").empty());
  EXPECT_EQ(s.QueuedCount(), 0u);
}

TEST_F(Storage, FailedCommitPutsTheBatchBackThenDropsItAfterThreeTries) {
  int fail_next = 2;
  store_ = Make("", [&]() -> global::Error {
    if (fail_next > 0) {
      --fail_next;
      return global::Error::New("disk full");
    }
    return {};
  });
  auto& s = Store();
  logging::Capture logs;
  s.QueueCandle(C("BTC", k2024, "1", "1", "1", "1", "1"));
  s.Flush();
  EXPECT_TRUE(logs.Contains(logging::Level::kError, "Failed to commit transaction: disk full"));
  EXPECT_EQ(s.QueuedCount(), 1u);
  s.QueueCandle(C("BTC", k2024, "1", "9", "1", "9", "9"));  // newer state queued behind the retry
  s.Flush();
  EXPECT_EQ(s.QueuedCount(), 2u);
  s.Flush();
  EXPECT_EQ(s.QueuedCount(), 0u);
  auto rows = All("BTC");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Close, "9") << "the state queued last wins over the retried batch";

  fail_next = 3;
  s.QueueCandle(C("BTC", k2024 + 60, "1", "1", "1", "1", "1"));
  s.Flush();
  s.Flush();
  EXPECT_EQ(s.QueuedCount(), 1u);
  s.Flush();
  EXPECT_EQ(s.QueuedCount(), 0u);
  EXPECT_TRUE(logs.Contains(logging::Level::kError, "Dropped 1 queued candles after 3 failed flushes"));
  EXPECT_EQ(All("BTC").size(), 1u);
}

TEST_F(Storage, CloseFlushesTheQueue) {
  auto& s = Store();
  s.QueueCandle(C("BTC", k2024, "1", "1", "1", "1", "1"));
  ASSERT_FALSE(s.Close());
  EXPECT_EQ(s.QueuedCount(), 0u);
  EXPECT_EQ(s.GetMaxTime("BTC").error().Text(), "candle store closed");
  // A restart: a new scheduler (the tasks are stored, the callbacks are
  // not) and a new store on the same file.
  store_.reset();
  sched_ = scheduler::NewScheduler(sched_db_, {}, {.clock = &clock_, .workers = 2});
  auto reopened = Make();
  ASSERT_FALSE(reopened->WaitReady(context::Background()));
  auto rows = reopened->GetCandles("BTC", Time::FromUnix(0), Time::FromUnix(k2024), "asc", 0);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(Storage, GetCandlesBoundsSortAndLimit) {
  auto& s = Store();
  for (int i = 0; i < 5; ++i) s.QueueCandle(C("BTC", k2024 + 60 * i, std::to_string(i), "1", "1", "1", "1"));
  s.Flush();
  struct Case {
    std::string name;
    std::int64_t from, to;
    std::string sort;
    std::int64_t limit;
    std::vector<std::string> opens;
  };
  const Case cases[] = {
      {"both bounds inclusive", k2024 + 60, k2024 + 180, "asc", 0, {"1", "2", "3"}},
      {"limit 0 is every row", k2024, k2024 + 240, "", 0, {"0", "1", "2", "3", "4"}},
      {"desc exactly sorts descending", k2024, k2024 + 240, "desc", 2, {"4", "3"}},
      {"DESC in capitals sorts ascending", k2024, k2024 + 240, "DESC", 2, {"0", "1"}},
      {"a single instant", k2024 + 240, k2024 + 240, "asc", 0, {"4"}},
      {"empty range", k2024 + 1, k2024 + 59, "asc", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = s.GetCandles("BTC", T(c.from), T(c.to), c.sort, c.limit);
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    std::vector<std::string> opens;
    for (const auto& r : *rows) opens.push_back(r.Open);
    EXPECT_EQ(opens, c.opens);
  }
}

TEST_F(Storage, AggregationEdges) {
  auto& s = Store();
  // Four hours of minutes; 04:00 is the upper bound of the reads below.
  for (int i = 0; i <= 240; ++i) {
    s.QueueCandle(C("BTC", k2024 + 60 * i, "o" + std::to_string(i), std::to_string(100 + i), std::to_string(50 - i % 7),
                    "c" + std::to_string(i), "0.5"));
  }
  s.Flush();
  // A one-minute timeframe with a zone is served raw, like 1m.
  for (const char* tf : {"1m", "1m:Europe/Berlin"}) {
    SCOPED_TRACE(tf);
    auto rows = s.GetAggregatedCandles("BTC", T(k2024), T(k2024 + 120), TF(tf), 0, "");
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[2].Open, "o2");
  }
  // Upper bound inclusive: the 04:00 minute opens its own bucket.
  auto h1 = s.GetAggregatedCandles("BTC", T(k2024), T(k2024 + 4 * 3600), TF("1h"), 0, "asc");
  ASSERT_TRUE(h1.ok()) << h1.error().Text();
  ASSERT_EQ(h1->size(), 5u);
  EXPECT_EQ((*h1)[0], C("BTC", k2024, "o0", "159.0", "44.0", "c59", "30.0"));
  EXPECT_EQ((*h1)[4], C("BTC", k2024 + 4 * 3600, "o240", "340.0", "48.0", "c240", "0.5"));
  auto desc = s.GetAggregatedCandles("BTC", T(k2024), T(k2024 + 4 * 3600), TF("1h"), 2, "desc");
  ASSERT_TRUE(desc.ok());
  ASSERT_EQ(desc->size(), 2u);
  EXPECT_EQ((*desc)[0].OpenTime, k2024 + 4 * 3600);
  EXPECT_EQ((*desc)[1].OpenTime, k2024 + 3 * 3600);
  // A timeframe without buckets is refused before any SQL is built.
  auto zero = s.GetAggregatedCandles("BTC", T(k2024), T(k2024 + 3600), TF("0m"), 0, "asc");
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().Text(), "aggregation query failed: unsupported timeframe \"0m\"");
  // Values that are not numbers fail inside DuckDB's cast.
  s.QueueCandle(C("BAD", k2024, "1", "abc", "1", "1", "1"));
  s.Flush();
  auto bad = s.GetAggregatedCandles("BAD", T(k2024), T(k2024 + 3600), TF("1h"), 0, "asc");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("aggregation query failed: ", 0), 0u);
}

TEST_F(Storage, TruncationDropsRowsAndQueuedCandles) {
  auto& s = Store();
  s.QueueCandle(C("BTC", k2024, "1", "1", "1", "1", "1"));
  s.QueueCandle(C("ETH", k2024, "1", "1", "1", "1", "1"));
  s.Flush();
  ASSERT_TRUE(s.GetCachedMetadata("BTC").ok());
  s.QueueCandle(C("BTC", k2024 + 60, "2", "2", "2", "2", "2"));
  s.QueueCandle(C("ETH", k2024 + 60, "2", "2", "2", "2", "2"));
  events_.clear();
  ASSERT_FALSE(s.TruncateMarket("BTC"));
  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].second, (json::Value{{"symbol", "BTC"},
                                       {"candleCount", 0},
                                       {"oldest", "0001-01-01T00:00:00Z"},
                                       {"newest", "0001-01-01T00:00:00Z"}}));
  s.Flush();
  EXPECT_TRUE(All("BTC").empty()) << "the queued BTC candle came back";
  EXPECT_EQ(All("ETH").size(), 2u);
  EXPECT_EQ(s.GetCachedMetadata("BTC")->Count, 0);
  // New minutes after a truncation are written again.
  s.QueueCandle(C("BTC", k2024, "3", "3", "3", "3", "3"));
  s.Flush();
  EXPECT_EQ(All("BTC").size(), 1u);
}

// A read that missed the cache counts the rows outside the lock; a flush,
// import or truncation between its count and its store changed the figures,
// and the stale count must not be kept for the reads after it.
TEST_F(Storage, ACountTakenBeforeAChangeIsNotKeptAfterIt) {
  std::function<void()> during;  // runs once, between a miss's count and its store
  auto s = Make("", nullptr, [&](const std::string&) {
    if (auto f = std::exchange(during, nullptr)) f();
  });
  ASSERT_FALSE(s->WaitReady(context::Background()));
  for (int i = 0; i < 3; ++i) s->QueueCandle(C("SRC", k2024 + 60 * i, "1", "1", "1", "1", "1"));
  s->Flush();
  ASSERT_FALSE(s->ExportMarketData("SRC", dir_ / "src.csv", {.Timeframe = TF("1m"), .Format = "csv"}));
  struct Case {
    std::string name, symbol;
    bool imported_first;  // the symbol holds the file's three rows, its statistics not cached
    std::function<void(const std::string&)> change;
    std::int64_t count;
  };
  const Case cases[] = {
      {"a flush refreshes the figures", "FLUSHED", false,
       [&](const std::string& sym) {
         s->QueueCandle(C(sym, k2024, "1", "1", "1", "1", "1"));
         s->Flush();
       },
       1},
      {"an import drops them", "IMPORTED", false,
       [&](const std::string& sym) { ASSERT_FALSE(s->ImportMarket(dir_ / "src.csv", sym)); }, 3},
      {"a truncation drops them", "TRUNCATED", true,
       [&](const std::string& sym) { ASSERT_FALSE(s->TruncateMarket(sym)); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.imported_first) ASSERT_FALSE(s->ImportMarket(dir_ / "src.csv", c.symbol));
    during = [&] { c.change(c.symbol); };
    auto racing = s->GetCachedMetadata(c.symbol);
    ASSERT_TRUE(racing.ok());
    EXPECT_FALSE(during) << "the change ran inside the read";
    auto after = s->GetCachedMetadata(c.symbol);
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->Count, c.count);
    EXPECT_EQ(s->GetCachedMetadata(c.symbol)->Count, c.count);
  }
}

TEST_F(Storage, CleanupCutoff) {
  auto& s = Store();
  const std::int64_t now = k2024 + 30 * 86'400;  // the fixture's clock
  const std::int64_t cutoff = now - 10 * 86'400;
  for (std::int64_t t : {cutoff - 120, cutoff - 60, cutoff, cutoff + 60}) {
    s.QueueCandle(C("BTC", t, "1", "1", "1", "1", "1"));
  }
  s.Flush();
  struct Case {
    std::string name;
    std::int64_t days;
    std::int64_t deleted;
    std::size_t left;
  };
  const Case cases[] = {
      {"zero age deletes nothing", 0, 0, 4},
      {"negative age deletes nothing", -5, 0, 4},
      {"huge age saturates and deletes nothing", std::numeric_limits<std::int64_t>::max(), 0, 4},
      {"rows strictly older than the cutoff go; the one at it stays", 10, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    auto n = s.CleanupOldCandles("BTC", c.days);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(*n, c.deleted);
    auto rows = All("BTC");
    EXPECT_EQ(rows.size(), c.left);
    EXPECT_EQ(Events().size(), c.deleted > 0 ? 1u : 0u);
  }
  EXPECT_EQ(All("BTC").front().OpenTime, cutoff);
  auto cached = s.GetCachedMetadata("BTC");
  EXPECT_EQ(cached->Count, 2);
  EXPECT_EQ(cached->OldestTime.Unix(), cutoff);
}

TEST_F(Storage, ImportChoosesTheReaderByExtension) {
  auto& s = Store();
  for (int i = 0; i < 3; ++i) s.QueueCandle(C("SRC", k2024 + 60 * i, "1.10", "2", "0.5", "1.20", "7"));
  s.Flush();
  ASSERT_FALSE(s.ExportMarketData("SRC", dir_ / "up.CSV", {.Timeframe = TF("1m"), .Format = "csv"}));
  std::filesystem::create_directories(dir_ / "data.v2");
  ASSERT_FALSE(s.ExportMarket("SRC", dir_ / "data.v2/file"));
  // The CSV reader would fail on Parquet bytes and the other way round.
  struct Case {
    std::string path, symbol;
  };
  for (const Case& c : {Case{dir_ / "up.CSV", "FROMCSV"}, Case{"data.v2/file", "FROMPARQUET"}}) {
    SCOPED_TRACE(c.path);
    // Statistics read before the import (a list shown while the file was
    // still on its way) must not outlive it.
    ASSERT_EQ(s.GetCachedMetadata(c.symbol)->Count, 0);
    auto err = s.ImportMarket(c.path, c.symbol);
    ASSERT_FALSE(err) << err.Text();
    auto rows = All(c.symbol);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].OpenTime, k2024 + 120);
    EXPECT_EQ(rows[1].Volume, "7");
    auto meta = s.GetCachedMetadata(c.symbol);
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(meta->Count, 3);
    EXPECT_EQ(meta->NewestTime.Unix(), k2024 + 120);
  }
  EXPECT_EQ(All("FROMPARQUET")[0].Open, "1.10") << "Parquet keeps the text";
  // An import replaces existing minutes and the flush after it still
  // replaces rather than collides.
  s.QueueCandle(C("FROMCSV", k2024 + 120, "5", "5", "5", "5", "5"));
  s.Flush();
  EXPECT_EQ(All("FROMCSV")[2].Close, "5");
}

TEST_F(Storage, HostileSymbolAndPathRoundTrip) {
  auto& s = Store();
  const std::string evil = "x'); DROP TABLE candles; --";
  s.QueueCandle(C(evil, k2024, "1", "2", "0.5", "1.5", "3"));
  s.QueueCandle(C(evil, k2024 + 60, "1.5", "2", "1", "1.75", "4"));
  s.Flush();
  std::filesystem::create_directories(dir_ / evil);
  const std::string path = dir_ / (evil + "/" + evil + ".parquet");
  ASSERT_FALSE(s.ExportMarketData(evil, path,
                                   {.Timeframe = TF("1m"), .StartTime = T(k2024), .EndTime = T(k2024 + 60)}));
  ASSERT_FALSE(s.ImportMarket(path, evil + "2"));
  auto rows = All(evil + "2");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1], C(evil + "2", k2024 + 60, "1.5", "2", "1", "1.75", "4"));
  EXPECT_EQ(All(evil).size(), 2u) << "the table survived";
  ASSERT_FALSE(s.TruncateMarket(evil));
  EXPECT_TRUE(All(evil).empty());
  EXPECT_EQ(All(evil + "2").size(), 2u);
}

TEST_F(Storage, FilePathsStayBeneathTheDataDirectory) {
  auto& s = Store();
  s.QueueCandle(C("BTC", k2024, "1", "1", "1", "1", "1"));
  s.Flush();
  testsupport::TempDir outside;
  testsupport::WriteFile(outside / "victim.csv", "keep");
  ASSERT_EQ(::symlink((outside / "victim.csv").c_str(), (dir_ / "link.csv").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), (dir_ / "out").c_str()), 0);
  const ExportOptions csv{.Timeframe = TF("1m"), .Format = "csv"};
  for (const std::string& p : {outside / "x.csv", dir_ / "../x.csv", std::string("../x.csv"), dir_ / "link.csv",
                               std::string("out/victim.csv")}) {
    SCOPED_TRACE(p);
    EXPECT_TRUE(s.ExportMarketData("BTC", p, csv));
    EXPECT_TRUE(s.ImportMarket(p, "BTC"));
  }
  EXPECT_EQ(testsupport::ReadFile(outside / "victim.csv"), "keep");
  EXPECT_EQ(All("BTC").size(), 1u);
  // Relative paths are taken from the data directory.
  ASSERT_FALSE(s.ExportMarketData("BTC", "rel.csv", csv));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "rel.csv"));
}

TEST_F(Storage, CsvExportCarriesUTCOffsetsUnderABerlinProcess) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  auto& s = Store();
  s.QueueCandle(C("BTC", k2024 + 3600, "1", "1", "1", "1", "1"));
  s.QueueCandle(C("BTC", k2024 + 3660, "1", "1", "1", "1", "1"));
  s.Flush();
  const std::string path = dir_ / "btc.csv";
  auto err = s.ExportMarketData("BTC", path, {.Timeframe = TF("1m"), .Sort = "desc", .Format = "excel"});
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_FALSE(err) << err.Text();
  std::string out = Shell(
      "TZ=Europe/Berlin /usr/bin/python3 -c 'import csv,sys\n"
      "r = csv.DictReader(open(sys.argv[1], newline=\"\"))\n"
      "print(r.fieldnames)\n"
      "for row in r: print(row[\"openTime\"], row[\"open\"])' " +
      path);
  EXPECT_EQ(out,
            "['openTime', 'open', 'high', 'low', 'close', 'volume']\n"
            "2024-01-01 01:01:00+00 1\n"
            "2024-01-01 01:00:00+00 1\n");
}

TEST_F(Storage, ProducersFlushesAndATruncationTogether) {
  auto& s = Store();
  constexpr int kThreads = 8, kMinutes = 400, kStates = 3;
  // Thread i writes symbol S<i % 4>'s minutes i / 4 * kMinutes ..., each
  // minute in three states; S3 is truncated while they run.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> producers;
  for (int i = 0; i < kThreads; ++i) {
    producers.emplace_back([&, i] {
      const std::string sym = "S" + std::to_string(i % 4);
      const std::int64_t base = k2024 + std::int64_t{i / 4} * kMinutes * 60;
      for (int m = 0; m < kMinutes; ++m) {
        for (int st = 0; st < kStates; ++st) {
          std::string v = std::to_string(m) + "." + std::to_string(st);
          s.QueueCandle(C(sym, base + 60 * m, v, v, v, v, v));
        }
      }
      --running;
    });
  }
  std::thread flusher([&] {
    while (running > 0) s.Flush();
  });
  std::thread truncater([&] {
    while (running > kThreads / 2) std::this_thread::yield();
    ASSERT_FALSE(s.TruncateMarket("S3"));
  });
  for (auto& t : producers) t.join();
  flusher.join();
  truncater.join();
  ASSERT_FALSE(s.TruncateMarket("S3"));  // whatever S3 queued before and after
  s.Flush();
  for (int k = 0; k < 3; ++k) {
    const std::string sym = "S" + std::to_string(k);
    SCOPED_TRACE(sym);
    auto rows = All(sym);
    ASSERT_EQ(rows.size(), 2u * kMinutes);
    for (std::size_t j = 0; j < rows.size(); ++j) {
      EXPECT_EQ(rows[j].OpenTime, k2024 + static_cast<std::int64_t>(j) * 60);
      EXPECT_EQ(rows[j].Close, std::to_string(j % kMinutes) + "." + std::to_string(kStates - 1));
    }
  }
  EXPECT_TRUE(All("S3").empty());
  EXPECT_EQ(s.QueuedCount(), 0u);
}

}  // namespace
