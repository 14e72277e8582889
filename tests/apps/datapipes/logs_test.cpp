// The instance log on both databases: pages, marks, purges, the age-based
// clean-up, batching, and where Init puts the records.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "apps/datapipes/logging/instance_logs.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace datapipes::logging;
using std::chrono::hours;

class InstanceLogs : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    dbtest::DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = std::make_unique<LogStorage>(h_, false, timers_);
  }
  void TearDown() override {
    store_.reset();
    dbtest::DialectTest::TearDown();
  }
  // A record of `instance` made `age` ago.
  static InstanceLogRecord Aged(std::uint64_t instance, clk::Duration age, std::string message) {
    InstanceLogRecord r = NewLogRecord(instance, kEventError);
    r.Timestamp = global::Time::FromSys(global::Time::Now().ToSys() - age).UTC();
    r.Message = std::move(message);
    return r;
  }
  void Flush() {
    store_->Close();
    store_ = std::make_unique<LogStorage>(h_, false, timers_);
  }
  std::int64_t Count(const std::string& where = "1 = 1") {
    auto n = h_.Count<InstanceLogRecord>(where);
    return n.ok() ? *n : -1;
  }

  concurrency::Executor timers_;
  std::unique_ptr<LogStorage> store_;
};

TEST_P(InstanceLogs, PagesNewestFirst) {
  for (int i = 0; i < 120; ++i) store_->Record(Aged(1, std::chrono::seconds(120 - i), "m" + std::to_string(i)));
  store_->Record(Aged(2, std::chrono::seconds(1), "other instance"));
  Flush();
  struct Case {
    int page, size;
    std::size_t rows;
    std::string first, last;
    int page_used;
  };
  const std::vector<Case> cases = {
      {1, 50, 50, "m119", "m70", 1}, {2, 50, 50, "m69", "m20", 2}, {3, 50, 20, "m19", "m0", 3},
      {0, 50, 50, "m119", "m70", 1}, {4, 50, 0, "", "", 4},       {1, 0, 10, "m119", "m110", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "page " << c.page << " size " << c.size);
    auto page = store_->GetLogs(1, c.page, c.size);
    ASSERT_TRUE(page.ok()) << page.error().Text();
    EXPECT_EQ(page->TotalCount, 120);
    EXPECT_EQ(page->Page, c.page_used);
    EXPECT_EQ(page->TotalPages, c.size == 0 ? 12 : 3);
    ASSERT_EQ(page->Logs.size(), c.rows);
    if (c.rows == 0) continue;
    EXPECT_EQ(page->Logs.front().Message, c.first);
    EXPECT_EQ(page->Logs.back().Message, c.last);
  }
  auto empty = store_->GetLogs(99, 1, 50);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->TotalPages, 0);
  EXPECT_EQ(rec::ToJSON(*empty), R"({"logs":[],"totalCount":0,"page":1,"totalPages":0})");
}

TEST_P(InstanceLogs, AFullBatchIsWrittenWithoutWaitingForTheInterval) {
  clk::Fake fake;
  concurrency::Executor timers(fake);
  LogStorage store(h_, false, timers);
  for (int i = 0; i < 49; ++i) store.Record(NewLogRecord(5, kEventStart));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Count(), 0);  // the interval has not passed on the fake clock
  store.Record(NewLogRecord(5, kEventStart));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Count() == 50; }));
  store.Record(NewLogRecord(5, kEventStop));
  fake.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(testsupport::WaitUntil([&] { return Count() == 51; }));
}

TEST_P(InstanceLogs, MarksAndPurgesStayWithinTheInstance) {
  store_->Record(Aged(1, hours(1), "mine").SetData(json::Value{{"k", 1}}));
  store_->Record(Aged(2, hours(1), "theirs"));
  Flush();
  auto mine = store_->GetLogs(1, 1, 10);
  auto theirs = store_->GetLogs(2, 1, 10);
  ASSERT_TRUE(mine.ok() && theirs.ok());
  EXPECT_EQ(json::Dump(mine->Logs[0].Data), R"({"k":1})");
  EXPECT_FALSE(rec::ToValue(theirs->Logs[0]).contains("data"));
  // Marking another instance's record through instance 1 changes nothing.
  EXPECT_FALSE(store_->MarkLogRecord(1, theirs->Logs[0].ID, true));
  EXPECT_FALSE(store_->GetLogs(2, 1, 10)->Logs[0].Marked);
  EXPECT_FALSE(store_->MarkLogRecord(1, mine->Logs[0].ID, true));
  EXPECT_TRUE(store_->GetLogs(1, 1, 10)->Logs[0].Marked);
  EXPECT_FALSE(store_->PurgeLogsOfInstance(1));
  EXPECT_EQ(Count("instance_id = 1"), 0);
  EXPECT_EQ(Count("instance_id = 2"), 1);
  // Records still waiting for their batch go with the purge too.
  store_->Record(Aged(1, hours(1), "pending mine"));
  store_->Record(Aged(2, hours(1), "pending theirs"));
  EXPECT_FALSE(store_->PurgeLogsOfInstance(1));
  Flush();
  EXPECT_EQ(Count("instance_id = 1"), 0);
  EXPECT_EQ(Count("instance_id = 2"), 2);
}

TEST_P(InstanceLogs, CleanupKeepsTheNewestOldRecordsAcrossInstances) {
  const auto week = hours(24 * 7);
  struct Case {
    int keep;
    std::int64_t old_left;
  };
  for (const Case c : {Case{0, 0}, Case{100, 100}, Case{500, 150}}) {
    SCOPED_TRACE(c.keep);
    ASSERT_TRUE(h_.DeleteWhere<InstanceLogRecord>("1 = 1").ok());
    // 150 old records over three instances, 10 recent ones.
    for (int i = 0; i < 150; ++i) store_->Record(Aged(1 + i % 3, week + hours(i + 1), "old" + std::to_string(i)));
    for (int i = 0; i < 10; ++i) store_->Record(Aged(4, hours(i), "new"));
    Flush();
    ASSERT_FALSE(store_->CleanupOldLogs(week, c.keep));
    EXPECT_EQ(Count("message = 'new'"), 10);
    EXPECT_EQ(Count("message <> 'new'"), c.old_left);
    if (c.keep == 100) {
      // The survivors are the 100 youngest of the old ones: old0 .. old99.
      EXPECT_EQ(Count("message = 'old99'"), 1);
      EXPECT_EQ(Count("message = 'old100'"), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Dialects, InstanceLogs, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

// Init keeps the log in a file of its own beside a SQLite main database,
// and in the main database otherwise.
class InstanceLogPlacement : public dbtest::DialectTest {};

TEST_P(InstanceLogPlacement, InitPutsTheRecordsWhereTheMainDatabaseSays) {
  testsupport::TempDir dir;
  std::string logs = dir / "logs";
  std::filesystem::create_directories(logs);
  auto main_state = db::InstallMainState();
  std::string main_dsn =
      GetParam() == db::Dialect::kSQLite ? (dir / "main.db") : dsn_;
  ASSERT_FALSE(db::LoadMainDB(db::GetDialect(std::string(db::DialectName(GetParam())), main_dsn)));
  auto state = InstallState();
  concurrency::Executor timers;
  ASSERT_FALSE(Init(logs, timers));
  for (int i = 0; i < 3; ++i) Store().Record(NewLogRecord(11, kEventError).SetMessage("x"));
  Shutdown();  // writes what the writer holds
  std::string file = logs + "/datapipes_instance_logs.db";
  if (GetParam() == db::Dialect::kSQLite) {
    ASSERT_TRUE(std::filesystem::exists(file));
    auto counted = testsupport::RunProcess({"/usr/bin/sqlite3", file, "SELECT COUNT(*) FROM instance_log_records"});
    EXPECT_EQ(counted.status, 0);
    EXPECT_EQ(counted.out, "3");
    auto tables = db::MainDB().Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'instance_log_records'");
    ASSERT_TRUE(tables.ok());
    EXPECT_EQ(tables->rows.size(), 0u);  // nothing in the main database
  } else {
    EXPECT_FALSE(std::filesystem::exists(file));
    auto n = db::MainDB().Count<InstanceLogRecord>("instance_id = ?", {std::uint64_t{11}});
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 3);
  }
  state.Reset();
  db::MainDB().Close();
}

INSTANTIATE_TEST_SUITE_P(Dialects, InstanceLogPlacement,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres), dbtest::DialectLabel);

}  // namespace
