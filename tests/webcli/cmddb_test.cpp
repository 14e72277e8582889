// The db command tree on the main database of each engine: the console's
// tables and counts, text reaching the database as typed, statements
// before a failure staying applied, transaction statements refused, and
// backups confined to their directory, and the task scheduler held while
// a restore swaps the file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "clk/clock.hpp"
#include "db/db_fixture.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"
#include "scheduler/scheduler.hpp"
#include "support/temp_dir.hpp"
#include "webcli/cmddb/cmddb.hpp"

namespace webcli::cmddb {
namespace {

namespace fs = std::filesystem;

const std::string kRule = std::string(48, '-') + "\n";

// The test's database made the main one, and a backup directory.
class CmdDBTest : public dbtest::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string dsn = GetParam() == db::Dialect::kPostgres ? dsn_ : (dir_ / "test.db").string();
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect(db::DialectName(GetParam()), dsn)));
    ASSERT_TRUE(h_.Exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)").ok());
  }

  std::string Line(const std::string& line) { return cmddb::Run(line, {.backup_root = backups_.Path() + "/root"}); }

  std::int64_t Notes() {
    auto rows = h_.Query("SELECT COUNT(*) AS n FROM notes");
    EXPECT_TRUE(rows.ok());
    return rows.ok() ? rows->rows[0][0].Int() : -1;
  }

  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  testsupport::TempDir backups_;
};

TEST_P(CmdDBTest, TwoSelectsGiveTwoTablesEachFollowedByTheRule) {
  const std::string table1 = "+---+\n| a |\n+---+\n| 1 |\n+---+\n";
  const std::string table2 = "+---+\n| b |\n+---+\n| 2 |\n+---+\n";
  EXPECT_EQ(Line(R"q(db sql-exec "SELECT 1 AS a; SELECT 2 AS b")q"), table1 + kRule + table2 + kRule);
  // The same without quotes: the words join with single blanks.
  EXPECT_EQ(Line("db sql-exec SELECT 1 AS a; SELECT 2 AS b"), table1 + kRule + table2 + kRule);
}

TEST_P(CmdDBTest, WritesPrintTheirCountAndCellsShowNullTextAndNumbers) {
  EXPECT_EQ(Line(R"q(db sql-exec "INSERT INTO notes (id, body) VALUES (1, 'x'), (2, NULL)")q"),
            "Statement executed. Rows affected: 2\n" + kRule);
  EXPECT_EQ(Line(R"q(db sql-exec "UPDATE notes SET body = 'y' WHERE id = 1")q"),
            "Statement executed. Rows affected: 1\n" + kRule);
  EXPECT_EQ(Line(R"q(db sql-exec "SELECT id, body, 2.5 AS f FROM notes ORDER BY id")q"),
            "+----+------+-----+\n"
            "| id | body | f   |\n"
            "+----+------+-----+\n"
            "|  1 | y    | 2.5 |\n"
            "|  2 | NULL | 2.5 |\n"
            "+----+------+-----+\n" +
                kRule);
}

TEST_P(CmdDBTest, QuotesAndDollarSignsReachTheDatabaseAsTyped) {
  // As the SQL dialog sends it: the text in double quotes, its own double
  // quotes escaped.
  EXPECT_EQ(Line(R"q(db sql-exec "SELECT '$HOME \"x\" ''y''' AS \"Quoted Name\"")q"),
            "+---------------+\n"
            "| Quoted Name   |\n"
            "+---------------+\n"
            "| $HOME \"x\" 'y' |\n"
            "+---------------+\n" +
                kRule);
  EXPECT_EQ(Line(R"q(db sql-exec "INSERT INTO notes (id, body) VALUES (1, '$1 \"a;b\"')")q"),
            "Statement executed. Rows affected: 1\n" + kRule);
  auto rows = h_.Query("SELECT body FROM notes WHERE id = 1");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0][0].Text(), R"($1 "a;b")");
}

TEST_P(CmdDBTest, StatementsBeforeAFailureStayAndOnlyTheErrorIsPrinted) {
  const std::string out = Line(R"q(db sql-exec "INSERT INTO notes (id) VALUES (1); SELECT nothing FROM nowhere")q");
  auto direct = h_.Query("SELECT nothing FROM nowhere");
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(out, direct.error().Text());
  EXPECT_EQ(Notes(), 1);
}

TEST_P(CmdDBTest, TransactionAndCopyStatementsAreRefusedBeforeAnythingRuns) {
  for (const char* line : {R"q(db sql-exec "INSERT INTO notes (id) VALUES (1); BEGIN")q",
                           R"q(db sql-exec "BEGIN; INSERT INTO notes (id) VALUES (1); COMMIT")q",
                           R"q(db sql-exec "SAVEPOINT s")q",
                           R"q(db sql-exec "INSERT INTO notes (id) VALUES (1); COPY notes FROM STDIN")q",
                           R"q(db sql-exec "COPY notes TO STDOUT")q"}) {
    SCOPED_TRACE(line);
    const std::string out = Line(line);
    EXPECT_NE(out.find("is refused"), std::string::npos) << out;
    EXPECT_EQ(Notes(), 0);
  }
  // The pool is unharmed: a write from another handle does not wait.
  EXPECT_TRUE(Reopen().Exec("INSERT INTO notes (id) VALUES (5)").ok());
}

TEST_P(CmdDBTest, TreeTextsAndTheParsersOwnErrors) {
  EXPECT_EQ(Line("db sql-exec"), "query is empty");
  EXPECT_EQ(Line(R"q(db sql-exec "  ")q"), "query is empty");
  EXPECT_EQ(Line("db sql"), R"(#!dialog:{"type":"sql","title":"Execute SQL Query","submitCmd":"db sql-exec"})");
  EXPECT_EQ(Line("db --version"), "v1.0.0\n");
  EXPECT_NE(Line("db restore").find("--file is required"), std::string::npos);
  EXPECT_NE(Line("db nosuch").find("nosuch"), std::string::npos);
  const std::string help = Line("db");
  for (const char* word : {"Database management.", "backup", "restore", "sql-exec", "Execute SQL query."}) {
    EXPECT_NE(help.find(word), std::string::npos) << word << " in\n" << help;
  }
  EXPECT_EQ(Line("db --help"), help);
  EXPECT_NE(Line("db restore --help").find("Backup archive to restore."), std::string::npos);
  // A query that spells a command is still the query.
  EXPECT_NE(Line("db sql-exec backup").find("backup"), std::string::npos);
  EXPECT_EQ(Line("db sql-exec backup").find("Backup created"), std::string::npos);
}

TEST_P(CmdDBTest, StatementsOfUnknownKindRunAsQueriesFirst) {
  if (GetParam() != db::Dialect::kSQLite) GTEST_SKIP() << "PRAGMA is SQLite's";
  // The setting gives no rows (an empty table), the reading gives one.
  EXPECT_EQ(Line(R"q(db sql-exec "PRAGMA user_version = 7; PRAGMA user_version")q"),
            kRule + "+--------------+\n| user_version |\n+--------------+\n|            7 |\n+--------------+\n" + kRule);
}

TEST_P(CmdDBTest, DollarBodiesOnPostgres) {
  if (GetParam() != db::Dialect::kPostgres) GTEST_SKIP() << "dollar quoting is PostgreSQL's";
  EXPECT_EQ(Line(R"q(db sql-exec "SELECT $$a;'b'$$ AS v; SELECT $t$;$t$ AS w")q"),
            "+-------+\n| v     |\n+-------+\n| a;'b' |\n+-------+\n" + kRule +
                "+---+\n| w |\n+---+\n| ; |\n+---+\n" + kRule);
}

TEST_P(CmdDBTest, BackupThenRestoreOrTheEnginesRefusal) {
  if (GetParam() == db::Dialect::kPostgres) {
    EXPECT_EQ(Line("db backup -n b1"), "backup only supported for sqlite");
    return;
  }
  ASSERT_TRUE(h_.Exec("INSERT INTO notes (id, body) VALUES (1, 'kept')").ok());
  const std::string root = backups_.Path() + "/root";
  EXPECT_EQ(Line("db backup -n b1"), "Backup created at \"" + root + "/b1.zip\"\n");
  EXPECT_EQ(Line("db backup --out-dir nightly --name b2.zip"), "Backup created at \"" + root + "/nightly/b2.zip\"\n");
  struct stat st {};
  ASSERT_EQ(::stat((root + "/b1.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(h_.Exec("DELETE FROM notes").ok());
  h_.Close();  // the restore waits for the users of the old file
  EXPECT_EQ(Line("db restore -f " + root + "/nightly/b2.zip"), "Database restored successfully\nBackup restored\n");
  EXPECT_EQ(Line(R"q(db sql-exec "SELECT body FROM notes; PRAGMA integrity_check")q"),
            "+------+\n| body |\n+------+\n| kept |\n+------+\n" + kRule +
                "+-----------------+\n| integrity_check |\n+-----------------+\n| ok              |\n"
                "+-----------------+\n" +
                kRule);
}

INSTANTIATE_TEST_SUITE_P(Engines, CmdDBTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

// Backup directories and archives must lie beneath the backup directory.
class BackupPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    fs::create_directories(root_);
    fs::create_directories(dir_ / "outside");
    fs::create_symlink(dir_ / "outside", root_ + "/escape");
  }
  std::string Line(const std::string& line) { return cmddb::Run(line, {.backup_root = root_}); }

  testsupport::TempDir dir_;
  std::string root_ = dir_ / "root";
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
};

TEST_F(BackupPathsTest, PathsLeavingTheDirectoryAreRefusedAndNothingIsWritten) {
  const std::string outside = dir_ / "outside";
  const std::string refused[] = {
      "db backup -o " + outside,      "db backup -o ../outside", "db backup -o escape",
      "db backup -o escape/deeper",   "db backup -o /tmp",       "db backup -n ../b.zip",
      "db restore -f " + outside + "/x.zip", "db restore -f ../outside/x.zip", "db restore -f escape/x.zip",
      "db restore -f /etc/passwd",
  };
  // A real archive outside, so a refusal is not just a missing file.
  ASSERT_EQ(Line("db backup -n x"), "Backup created at \"" + root_ + "/x.zip\"\n");
  fs::copy_file(root_ + "/x.zip", outside + "/x.zip");
  for (const auto& line : refused) {
    SCOPED_TRACE(line);
    const std::string out = Line(line);
    EXPECT_EQ(out.find("Backup created"), std::string::npos) << out;
    EXPECT_EQ(out.find("restored"), std::string::npos) << out;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(dir_ / "b.zip"));
  // Beneath the directory an absolute path is fine too.
  EXPECT_EQ(Line("db restore -f " + root_ + "/x.zip"), "Database restored successfully\nBackup restored\n");
}

}  // namespace
}  // namespace webcli::cmddb

namespace webcli::cmddb {
namespace {

using namespace std::chrono_literals;

// A main SQLite database with the main scheduler on a fake clock and one
// task due every minute.
class RestoreUnderSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    fs::create_directories(root_);
    s_ = scheduler::InitMain({.clock = &clock_, .workers = 2});
    ASSERT_NE(s_, nullptr);
    ASSERT_FALSE(s_->RegisterCallback("tick", [this](const context::Context&, const std::string&,
                                                     const scheduler::TaskData&) {
      ++calls_;
      return global::Error{};
    }));
    ASSERT_FALSE(s_->CreateRepeatingTaskWithInterval("tick", "Tick", 1min));
  }
  void TearDown() override {
    scheduler::EndMain();
    sched_state_.Reset();
    if (auto h = db::MainDB()) h.Close();
  }
  std::string Line(const std::string& line) { return cmddb::Run(line, {.backup_root = root_}); }

  testsupport::TempDir dir_;
  std::string root_ = dir_ / "root";
  clk::Fake clock_{std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 56))};
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<scheduler::State> sched_state_ = scheduler::InstallState();
  scheduler::Scheduler* s_ = nullptr;
  std::atomic<int> calls_{0};
};

TEST_F(RestoreUnderSchedulerTest, ATaskDueWhileTheFileIsSwappedRunsOnTheRestoredOne) {
  ASSERT_EQ(Line("db backup -n b1"), "Backup created at \"" + root_ + "/b1.zip\"\n");
  // A transaction still open on the old file keeps the restore waiting
  // after it closed the handle, until the transaction ends.
  const db::DB old = db::MainDB();
  std::promise<void> in_tx, end_tx;
  auto tx = std::async(std::launch::async, [&] {
    return old.Transaction([&](const db::DB& t) {
      auto r = t.Query("SELECT COUNT(*) FROM tasks");
      in_tx.set_value();
      end_tx.get_future().wait();
      return r.ok() ? global::Error{} : r.error();
    });
  });
  in_tx.get_future().wait();
  auto restore = std::async(std::launch::async, [&] { return Line("db restore -f b1.zip"); });
  // Bounded: the restore closes the handle at once, then waits for the transaction.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (old.Query("SELECT 1").ok() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_FALSE(old.Query("SELECT 1").ok()) << "the restore never closed the old handle";

  logging::Capture log;
  clock_.Advance(1min);
  s_->WaitIdle();
  EXPECT_EQ(calls_.load(), 0) << "no run while the file is swapped";
  EXPECT_FALSE(log.Contains(logging::Level::kError, "Failed to load task 'tick'")) << log.Text();

  end_tx.set_value();
  EXPECT_FALSE(tx.get());
  EXPECT_EQ(restore.get(), "Database restored successfully\nBackup restored\n");
  s_->WaitIdle();
  EXPECT_EQ(calls_.load(), 1) << "the held fire runs once the restore is done";
  auto runs = db::MainDB().Count<scheduler::TaskLog>("task_id = ? AND success = ?", {"tick", true});
  ASSERT_TRUE(runs.ok()) << runs.error().Text();
  EXPECT_EQ(*runs, 1);
  EXPECT_FALSE(log.Contains(logging::Level::kError, "Failed to load task 'tick'")) << log.Text();
}

}  // namespace
}  // namespace webcli::cmddb
