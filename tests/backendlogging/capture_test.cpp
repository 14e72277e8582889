// Capture of the process logger's lines into terminal_logs: what is stored
// and printed under the two switches, batching, the bounded buffer, live
// settings, and the cleanup and statistics of the table.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backendlogging/backendlogging.hpp"
#include "backendlogging/stream.hpp"
#include "backendlogging/fixture.hpp"
#include "backendlogging/settings.hpp"
#include "backendlogging/writer.hpp"
#include "concurrency/executor.hpp"
#include "events/events.hpp"
#include "scheduler/scheduler.hpp"

namespace {

using backendlogging::TerminalLogRecord;
using logtest::LogStoreTest;
using logtest::WaitUntil;
using namespace std::chrono_literals;

using CaptureTest = LogStoreTest;

TEST_F(CaptureTest, DatabaseOnTerminalOffStoresEveryLineAndPrintsNothing) {
  SetBool("logging.terminal.enabled", false);
  SetBool("logging.database.enabled", true);
  ASSERT_FALSE(Start());
  logging::Logger journal("[journal] ");
  logging::AttachAppID(journal, "journal");
  testing::internal::CaptureStderr();
  logging::Infof("mark-1 info");
  logging::Warnf("mark-1 warn");
  logging::Errorf("mark-1 error");
  logging::Printf("mark-1 plain");
  journal.Infof("own line");
  journal.WithAppID("planner").Warnf("kept");
  logging::Debugf("mark-1 debug below the level");
  backendlogging::FlushNow();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(Rows("mark-1"), (std::vector<std::string>{"INFO||mark-1 info", "WARN||mark-1 warn",
                                                      "ERROR||mark-1 error", "DISABLE||mark-1 plain"}));
  EXPECT_EQ(Rows("[journal]"),
            (std::vector<std::string>{"INFO|journal|[journal] own line", "WARN|planner|[journal] kept"}));
}

TEST_F(CaptureTest, TerminalOnPrintsTheLineAndDatabaseOffStoresNothing) {
  SetBool("logging.terminal.enabled", true);
  SetBool("logging.database.enabled", false);
  ASSERT_FALSE(Start());
  testing::internal::CaptureStderr();
  logging::Infof("mark-2 shown");
  backendlogging::FlushNow();
  EXPECT_NE(testing::internal::GetCapturedStderr().find(" mark-2 shown\n"), std::string::npos);
  // Off at start: no writer and no store are made.
  ASSERT_NE(backendlogging::Formatter(), nullptr);
  EXPECT_EQ(backendlogging::Formatter()->Writer(), nullptr);
  EXPECT_FALSE(backendlogging::LogDB());
}

// A switch without a row reads as the catalogue declares it: database
// logging on.
TEST_F(CaptureTest, AMissingSwitchReadsAsItsDeclaredDefault) {
  SetBool(backendlogging::keys::kTerminalEnabled.name, false);
  EXPECT_TRUE(backendlogging::IsLoggingEnabled());
  Core().DeleteSetting(backendlogging::keys::kDatabaseEnabled.name);
  EXPECT_TRUE(backendlogging::IsLoggingEnabled());
}

TEST_F(CaptureTest, StoredRecordKeepsTheLinesTimeInUTCAndTheStoreTimeFromTheClock) {
  SetBool("logging.database.enabled", true);
  ASSERT_FALSE(Start());
  const auto before = std::chrono::system_clock::now();
  logging::Infof("mark-3 timed");
  backendlogging::FlushNow();
  auto rows = backendlogging::LogDB().Find<TerminalLogRecord>("message = ?", {"mark-3 timed"});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = (*rows)[0];
  EXPECT_GT(r.ID, 0u);
  EXPECT_EQ(r.Timestamp, r.Timestamp.UTC());
  EXPECT_LE(std::chrono::abs(r.Timestamp.ToSys() - before), 5s);
  EXPECT_EQ(r.CreatedAt.ToSys(), clock_.Now());
}

TEST_F(CaptureTest, AFullBatchIsStoredAtOnceAndTheRestAtTheInterval) {
  SetBool("logging.database.enabled", true);
  SetInt("logging.batchSize", 3);
  SetInt("logging.flushInterval", 60);
  ASSERT_FALSE(Start());
  auto buffered = [] { return backendlogging::Formatter()->Writer()->GetBufferStats()["bufferedEntries"]; };
  logging::Infof("mark-4 line 0");
  logging::Infof("mark-4 line 1");
  EXPECT_EQ(buffered(), 2);
  logging::Infof("mark-4 line 2");  // the batch is full
  ASSERT_TRUE(WaitUntil([] { return Stored("message LIKE 'mark-4%'") == 3; }));
  logging::Infof("mark-4 line 3");
  clock_.Advance(59s);
  EXPECT_EQ(buffered(), 1);
  clock_.Advance(1s);
  EXPECT_TRUE(WaitUntil([] { return Stored("message LIKE 'mark-4%'") == 4; }));
}

TEST_F(CaptureTest, SettingsTakeEffectWhenTheyChange) {
  SetBool("logging.database.enabled", true);
  SetInt("logging.flushInterval", 60);
  ASSERT_FALSE(Start());
  auto writer = [] { return backendlogging::Formatter()->Writer(); };

  // A new interval: what was buffered is stored, none is lost.
  logging::Infof("mark-5 before interval");
  SetInt("logging.flushInterval", 90);
  EXPECT_EQ(Stored("message = 'mark-5 before interval'"), 1);
  ASSERT_TRUE(writer());
  EXPECT_EQ(writer()->GetBufferStats()["flushInterval"], "1m30s");

  SetInt("logging.batchSize", 7);
  EXPECT_EQ(writer()->GetBufferStats()["batchSize"], 7);

  // Off: the buffer is stored, later lines are not; the database stays open.
  logging::Infof("mark-5 buffered");
  SetBool("logging.database.enabled", false);
  EXPECT_EQ(Stored("message = 'mark-5 buffered'"), 1);
  logging::Infof("mark-5 while off");
  EXPECT_EQ(writer(), nullptr);

  // On again, without a restart.
  SetBool("logging.database.enabled", true);
  logging::Infof("mark-5 back on");
  backendlogging::FlushNow();
  EXPECT_EQ(Stored("message = 'mark-5 while off'"), 0);
  EXPECT_EQ(Stored("message = 'mark-5 back on'"), 1);

  // The terminal switch follows too.
  SetBool("logging.terminal.enabled", false);
  EXPECT_FALSE(logging::TerminalOutput());
  SetBool("logging.terminal.enabled", true);
  EXPECT_TRUE(logging::TerminalOutput());
}

TEST_F(CaptureTest, AFullBufferDropsCountsAndWarnsOnceThenReports) {
  SetBool("logging.database.enabled", true);
  SetInt("logging.flushInterval", 3600);
  ASSERT_FALSE(Start(10));
  logging::Capture cap;
  for (int i = 0; i < 25; ++i) logging::Infof("mark-6 line %d", i);
  auto w = backendlogging::Formatter()->Writer();
  ASSERT_TRUE(w);
  // 15 lines and the warning itself, which found the buffer full as well.
  EXPECT_EQ(w->Dropped(), 16u);
  EXPECT_EQ(w->GetBufferStats()["droppedEntries"], 16);
  int warnings = 0;
  for (const auto& l : cap.Lines()) warnings += l.message.starts_with("[backend_logging] Log buffer full (10 lines)") ? 1 : 0;
  EXPECT_EQ(warnings, 1);
  backendlogging::FlushNow();
  EXPECT_EQ(Stored("message LIKE 'mark-6%'"), 10);
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn, "Log buffer was full: 16 log lines were dropped"));
  // Room again: lines are taken.
  logging::Infof("mark-6 after");
  backendlogging::FlushNow();
  EXPECT_EQ(Stored("message = 'mark-6 after'"), 1);
}

TEST_F(CaptureTest, ShutdownStoresWhatIsBuffered) {
  SetBool("logging.database.enabled", true);
  SetInt("logging.flushInterval", 3600);
  ASSERT_FALSE(Start());
  logging::Infof("mark-7 last words");
  EXPECT_EQ(Stored("message = 'mark-7 last words'"), 0);
  events::Default().Publish(events::Shutdown{});
  EXPECT_EQ(Stored("message = 'mark-7 last words'"), 1);
}

// A start-up that fails ends the state without a shutdown event: its last
// flush still reaches the log database it opened.
TEST_F(CaptureTest, EndingTheStateStoresWhatIsBuffered) {
  SetBool("logging.database.enabled", true);
  SetInt("logging.flushInterval", 3600);
  ASSERT_FALSE(Start());
  logging::Infof("mark-7b ended state");
  EXPECT_EQ(Stored("message = 'mark-7b ended state'"), 0);
  log_.Reset();
  auto h = db::LoadDB(db::GetDialect("sqlite", dir_.Path() + "/backend_logging/terminal_logs.db"));
  ASSERT_TRUE(h.ok()) << h.error().Text();
  auto rows = h->Query("SELECT COUNT(*) FROM terminal_logs WHERE message = 'mark-7b ended state'");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(rows->rows[0][0].Int(), 1);
  h->Close();
}

TEST_F(CaptureTest, AFailedBatchIsLoggedAndLaterBatchesAreStored) {
  concurrency::Executor ex(clock_);
  std::atomic<int> calls{0};
  std::vector<std::string> stored;
  std::mutex mu;
  logging::Capture cap;
  backendlogging::BufferedDBWriter w(
      [&](std::vector<TerminalLogRecord>& batch) -> global::Error {
        if (calls++ == 0) return global::Error::New("disk full");
        std::lock_guard lk(mu);
        for (auto& r : batch) {
          r.ID = stored.size() + 1;
          stored.push_back(r.Message);
        }
        return {};
      },
      [&](const TerminalLogRecord& r) { EXPECT_GT(r.ID, 0u); }, {.batch_size = 100, .flush_interval = 1h}, ex);
  TerminalLogRecord r;
  r.Message = "lost";
  ASSERT_TRUE(w.Add(r));
  w.Flush();
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "Failed to flush log buffer to database: disk full"));
  r.Message = "kept";
  ASSERT_TRUE(w.Add(r));
  w.Close();
  EXPECT_EQ(stored, std::vector<std::string>{"kept"});
  EXPECT_FALSE(w.Add(r)) << "a closed writer takes nothing";
}

TEST_F(CaptureTest, UpdateBeforeInitAndAStoreThatCannotOpen) {
  EXPECT_EQ(backendlogging::UpdateLoggingConfig().Text(), "hybrid formatter not initialized");
  std::vector<TerminalLogRecord> one(1);
  EXPECT_EQ(backendlogging::StoreLogRecords(one).Text(), "log database not initialized");
  // The data directory is a file: nothing is installed, the terminal keeps
  // printing and nothing is stored.
  SetBool("logging.database.enabled", true);
  SetBool("logging.terminal.enabled", false);
  const auto blocked = dir_ / "blocked";
  std::ofstream(blocked) << "x";
  files::SetAppDataBaseDir(blocked);
  auto err = Start();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Text().starts_with("failed to initialize log database: failed to ensure app dir for backend logging: "))
      << err.Text();
  EXPECT_TRUE(logging::TerminalOutput());
  EXPECT_EQ(backendlogging::Formatter(), nullptr);
  EXPECT_FALSE(backendlogging::LogDB());
}

TEST_F(CaptureTest, TheCleanupTaskIsCreatedOnceWhenTheSchedulerIsReady) {
  EXPECT_FALSE(backendlogging::RegisterLogCleanupTask()) << "without a scheduler: nothing to do";
  auto sched_state = scheduler::InstallState();
  scheduler::Scheduler* s = scheduler::InitMain({.clock = &clock_, .workers = 2});
  ASSERT_NE(s, nullptr);
  ASSERT_FALSE(Start());
  logging::Capture cap;
  events::Default().Publish(events::MainSchedulerReady{});
  auto find = [&]() -> std::optional<scheduler::Task> {
    auto tasks = s->ListTasks();
    if (!tasks.ok()) return std::nullopt;
    for (const auto& t : *tasks) {
      if (t.ID == "database-log-cleanup") return t;
    }
    return std::nullopt;
  };
  auto task = find();
  ASSERT_TRUE(task);
  EXPECT_EQ(task->Name, "Clean up old log records");
  EXPECT_EQ(task->CronPattern, "0 */4 * * *");
  EXPECT_EQ(task->Type, "repeating");
  EXPECT_TRUE(task->UseLocking);
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "Database log cleanup task registered"));
  // A second start finds it and leaves it as it is.
  ASSERT_FALSE(s->PauseTask("database-log-cleanup"));
  ASSERT_FALSE(backendlogging::RegisterLogCleanupTask());
  EXPECT_EQ(find()->Status, "paused");
  s->Stop();
  scheduler::EndMain();
}

TEST_F(CaptureTest, TheSweepDropsSubscriptionsOfUsersWithoutABrowserEvery30Seconds) {
  ASSERT_FALSE(Start());
  backendlogging::Stream().Subscribe({.UserID = 5});  // no browser connection
  clock_.Advance(29s);
  EXPECT_EQ(backendlogging::Stream().Size(), 1u);
  clock_.Advance(1s);
  EXPECT_TRUE(WaitUntil([] { return backendlogging::Stream().Size() == 0; }));
}

// ---- the table ----

class LogTableTest : public LogStoreTest {
 protected:
  void SetUp() override {
    LogStoreTest::SetUp();
    ASSERT_FALSE(Start());  // the clock of the stored times
    ASSERT_FALSE(backendlogging::InitLogDatabase());
  }

  // `n` records of `level`, stored in batches of 10,000.
  static void Fill(int n, const std::string& level = "INFO", const std::string& app = "") {
    std::vector<TerminalLogRecord> batch;
    for (int i = 0; i < n; ++i) {
      TerminalLogRecord r;
      r.Level = level;
      r.AppID = app;
      r.Message = "row " + std::to_string(i);
      batch.push_back(std::move(r));
      if (batch.size() == 10'000 || i + 1 == n) {
        ASSERT_FALSE(backendlogging::StoreLogRecords(batch));
        batch.clear();
      }
    }
  }
  static std::int64_t MinID() {
    auto rows = backendlogging::LogDB().Query("SELECT MIN(id) FROM terminal_logs");
    return rows->rows[0][0].Int();
  }
  static std::int64_t MaxID() {
    auto rows = backendlogging::LogDB().Query("SELECT MAX(id) FROM terminal_logs");
    return rows->rows[0][0].Int();
  }
};

TEST_F(LogTableTest, CountRuleKeepsTheNewestRecords) {
  // No cleanup of what the capture itself adds meanwhile: off.
  SetBool("logging.database.enabled", false);
  ASSERT_TRUE(backendlogging::LogDB().Exec("DELETE FROM terminal_logs").ok());
  Fill(150'000);
  const std::int64_t max = MaxID();
  ASSERT_FALSE(backendlogging::CleanupOldLogs(0, 100'000));
  EXPECT_EQ(Stored(), 100'000);
  EXPECT_EQ(MinID(), max - 100'000 + 1);
  EXPECT_EQ(MaxID(), max);
  // Under the limit, and with the rule off: nothing more goes.
  ASSERT_FALSE(backendlogging::CleanupOldLogs(0, 200'000));
  ASSERT_FALSE(backendlogging::CleanupOldLogs(0, 0));
  EXPECT_EQ(Stored(), 100'000);
}

TEST_F(LogTableTest, AgeRuleDeletesWhatWasStoredBeforeTheCutOff) {
  SetBool("logging.database.enabled", false);
  ASSERT_TRUE(backendlogging::LogDB().Exec("DELETE FROM terminal_logs").ok());
  Fill(3, "INFO", "old");
  clock_.Advance(std::chrono::hours(24 * 2));
  Fill(2, "INFO", "new");
  clock_.Advance(std::chrono::hours(1));
  ASSERT_FALSE(backendlogging::CleanupOldLogs(0, 0));
  EXPECT_EQ(Stored(), 5) << "both rules off";
  ASSERT_FALSE(backendlogging::CleanupOldLogs(2, 0));
  EXPECT_EQ(Stored("app_id = 'old'"), 0);
  EXPECT_EQ(Stored("app_id = 'new'"), 2);
}

TEST_F(LogTableTest, StatisticsCountLevelsAndShowTheEnds) {
  SetBool("logging.database.enabled", false);
  ASSERT_TRUE(backendlogging::LogDB().Exec("DELETE FROM terminal_logs").ok());
  auto empty = backendlogging::GetLogStats();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)["totalRecords"], 0);
  EXPECT_EQ((*empty)["oldestRecord"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*empty)["newestRecord"], "0001-01-01T00:00:00Z");
  EXPECT_EQ((*empty)["levelCounts"], json::Value::object());

  Fill(2, "INFO", "journal");
  clock_.Advance(90s);
  Fill(3, "ERROR", "");
  Fill(1, "DISABLE", "planner");
  auto stats = backendlogging::GetLogStats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ((*stats)["totalRecords"], 6);
  EXPECT_EQ((*stats)["levelCounts"], json::Value::parse(R"({"DISABLE":1,"ERROR":3,"INFO":2})"));
  EXPECT_EQ((*stats)["oldestRecord"], "2025-03-04T09:05:07Z");
  EXPECT_EQ((*stats)["newestRecord"], "2025-03-04T09:06:37Z");
  auto ids = backendlogging::GetDistinctAppIDs();
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(*ids, (std::vector<std::string>{"journal", "planner"}));
}

TEST_F(LogTableTest, ScheduledCleanupFollowsTheSettingsAndTheGate) {
  SetBool("logging.database.enabled", false);
  ASSERT_TRUE(backendlogging::LogDB().Exec("DELETE FROM terminal_logs").ok());
  Fill(1'500);
  ASSERT_FALSE(Core().SetInt(0, "logging.maxRecords", 1'000));
  SetBool("logging.terminal.enabled", false);
  ASSERT_FALSE(backendlogging::CleanupOldLogRecords());
  EXPECT_EQ(Stored(), 1'500) << "with both switches off the cleanup does nothing";
  SetBool("logging.terminal.enabled", true);
  logging::Capture cap;
  ASSERT_FALSE(backendlogging::CleanupOldLogRecords());
  EXPECT_EQ(Stored(), 1'000);
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "Log cleanup completed: 1000 records remaining"));
}

}  // namespace
