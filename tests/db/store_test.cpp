#include "db/store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "db/dialect.hpp"
#include "db/existing_store.hpp"
#include "db/metrics.hpp"
#include "db_fixture.hpp"
#include "files/files.hpp"
#include "support/held_write_lock.hpp"
#include "support/threads_named.hpp"
#include "support/wait_until.hpp"
#include "global/logging.hpp"

namespace {

class StoreTest : public dbtest::DialectTest {};
using namespace std::chrono_literals;

TEST(Placeholders, RewriteForEachDialect) {
  struct Case {
    std::string name;
    db::Dialect dialect;
    std::string sql;
    db::Args args;
    std::string want_sql;
    std::size_t want_args;
  };
  std::vector<Case> cases = {
      {"postgres numbers in order", db::Dialect::kPostgres, "a = ? AND b = ?", {1, 2}, "a = $1 AND b = $2", 2},
      {"sqlite keeps ?", db::Dialect::kSQLite, "a = ? AND b = ?", {1, 2}, "a = ? AND b = ?", 2},
      {"string literal left alone", db::Dialect::kPostgres, "a = '?' AND b = ?", {1}, "a = '?' AND b = $1", 1},
      {"doubled quote inside literal", db::Dialect::kPostgres, "a = 'it''s ?' AND b = ?", {1},
       "a = 'it''s ?' AND b = $1", 1},
      {"quoted identifier left alone", db::Dialect::kPostgres, "\"w?\" = ?", {1}, "\"w?\" = $1", 1},
      {"comments left alone", db::Dialect::kPostgres, "a = ? -- why?\n/* ? */ AND b = ?", {1, 2},
       "a = $1 -- why?\n/* ? */ AND b = $2", 2},
      {"list expands", db::Dialect::kPostgres, "a IN (?) AND b = ?", {std::vector<int>{4, 5, 6}, 7},
       "a IN ($1,$2,$3) AND b = $4", 4},
      {"empty list is NULL", db::Dialect::kSQLite, "a IN (?)", {std::vector<int>{}}, "a IN (NULL)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sql;
    db::Args args;
    auto err = db::RewritePlaceholders(c.dialect, c.sql, c.args, sql, args);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(sql, c.want_sql);
    EXPECT_EQ(args.size(), c.want_args);
  }
}

TEST(Placeholders, CountMismatchIsAnError) {
  std::string sql;
  db::Args args;
  EXPECT_TRUE(db::RewritePlaceholders(db::Dialect::kSQLite, "a = ? AND b = ?", {1}, sql, args));
  EXPECT_TRUE(db::RewritePlaceholders(db::Dialect::kSQLite, "a = '?'", {1}, sql, args));
}

TEST(Placeholders, CheckAgreesWithTheRewrite) {
  // Statements that skip the rewrite (SQLite, no lists) are checked by the
  // same lexer and fail with the same messages.
  struct Case {
    std::string sql;
    db::Args args;
    std::string want_err;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"a = ? AND b = ?", {1, 2}, ""},
      {"a = '?' AND b = ?", {1}, ""},
      {"a = 'it''s ?' AND \"w?\" = ?", {1}, ""},
      {"a = ? -- why?\n/* ? */", {1}, ""},
      {"a = ? -- trailing ?", {1}, ""},
      {"a = ? AND b = ?", {1}, "sql: more placeholders than the 1 arguments given"},
      {"a = '?'", {1}, "sql: 1 arguments given for 0 placeholders"},
      {"a = ? /* ? unterminated", {1, 2}, "sql: 2 arguments given for 1 placeholders"},
      {"a = ? AND b = 'open ?", {1}, ""},
      {"\"x\"\"?\" = ? AND b = 'it''", {1}, ""},
      {"a = '' AND b = ?", {1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_FALSE(db::NeedsRewrite(db::Dialect::kSQLite, c.args));
    auto err = db::CheckPlaceholders(c.sql, c.args);
    EXPECT_EQ(err ? err.Text() : "", c.want_err);
    std::string sql;
    db::Args args;
    auto rewrite_err = db::RewritePlaceholders(db::Dialect::kSQLite, c.sql, c.args, sql, args);
    EXPECT_EQ(rewrite_err ? rewrite_err.Text() : "", c.want_err);
    if (!rewrite_err) EXPECT_EQ(sql, c.sql);
  }
  EXPECT_TRUE(db::NeedsRewrite(db::Dialect::kSQLite, {1, std::vector<int>{2, 3}}));
  EXPECT_TRUE(db::NeedsRewrite(db::Dialect::kPostgres, {1}));
}

TEST(Placeholders, SQLiteStatementWithTooFewArgumentsFailsBeforeRunning) {
  auto dir = std::filesystem::temp_directory_path() / ("terminal-placeholders-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto h = db::Open({.dsn = (dir / "p.db").string()});
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(h->Exec("CREATE TABLE t (a TEXT, b TEXT)").ok());
  auto r = h->Exec("INSERT INTO t (a, b) VALUES (?, ?)", {"x"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "sql: more placeholders than the 1 arguments given");
  // A "?" inside a literal is text, and the text argument is stored as given.
  ASSERT_TRUE(h->Exec("INSERT INTO t (a, b) VALUES ('why?', ?)", {"y"}).ok());
  auto rows = h->Query("SELECT a, b FROM t");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->At(0, "a"), db::Value("why?"));
  EXPECT_EQ(rows->At(0, "b"), db::Value("y"));
  h->Close();
  std::filesystem::remove_all(dir);
}

TEST(Identifiers, OnlyPlainNamesPass) {
  struct Case {
    std::string name;
    bool ok;
  };
  std::vector<Case> cases = {
      {"chat", true},
      {"_store_2", true},
      {"Journal", true},
      {"", false},
      {"2fa", false},
      {"chat; DROP SCHEMA public", false},
      {"a\"b", false},
      {"public.users", false},
      {"x y", false},
      {"name--", false},
      {"n\xc3\xa4me", false},
      {std::string(64, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(db::ValidIdentifier(c.name), c.ok);
    EXPECT_EQ(db::QuoteIdentifier(c.name).ok(), c.ok);
  }
  EXPECT_EQ(*db::QuoteIdentifier("order"), "\"order\"");
}

TEST(SearchPath, AppendsOptionsInEachForm) {
  struct Case {
    std::string dsn;
    std::string want;
  };
  std::vector<Case> cases = {
      {"postgres://u:p@h:5432/db", "postgres://u:p@h:5432/db?options=-c+search_path%3Dchat"},
      {"postgresql://h/db?sslmode=disable", "postgresql://h/db?sslmode=disable&options=-c+search_path%3Dchat"},
      {"host=h port=5432 dbname=db", "host=h port=5432 dbname=db options='-c search_path=chat'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(db::AppendSearchPath(c.dsn, "chat"), c.want);
  }
}

TEST(Dialector, SQLiteKeepsTheBarePathAndDriverGetsTheParameters) {
  auto d = db::GetDialect("sqlite", "/data/main.db");
  EXPECT_EQ(d.GetType(), "sqlite");
  EXPECT_EQ(d.GetDSN(), "/data/main.db");
  EXPECT_EQ(d.DriverDSN(), "/data/main.db?_journal_mode=WAL&_busy_timeout=5000&_synchronous=NORMAL&_txlock=immediate");
  auto p = db::GetDialect("postgres", "host=h");
  EXPECT_EQ(p.DriverDSN(), "host=h");
}

TEST(Dialector, UnknownTypeIsFatal) {
  logging::Capture cap;
  db::GetDialect("mysql", "x");
  db::GetDialect("SQLite", "x");
  ASSERT_EQ(cap.FatalCount(), 2);
  EXPECT_TRUE(cap.Contains(logging::Level::kFatal, "Unsupported database type: mysql"));
  EXPECT_TRUE(cap.Contains(logging::Level::kFatal, "Unsupported database type: SQLite"));
}

// A commit that grows the log past its checkpoint mark leaves the copy back
// into the database file to a thread of the handle, which ends with it.
TEST(Dialector, ALargeCommitsLogIsCopiedBackOnAThreadOfItsOwn) {
  auto dir = std::filesystem::temp_directory_path() / ("terminal-checkpoint-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "c.db";
  const int threads_before = testsupport::ThreadsNamed("db checkpoint");
  auto h = db::Open({.dialect = db::Dialect::kSQLite, .dsn = file.string() + std::string(db::kSQLiteParams)});
  ASSERT_TRUE(h.ok()) << h.error().Text();
  ASSERT_TRUE(h->Exec("CREATE TABLE blobs (id INTEGER PRIMARY KEY, data BLOB)").ok());
  // Small commits leave the log under the mark: no thread.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(h->Exec("INSERT INTO blobs (data) VALUES (randomblob(100))").ok());
  EXPECT_EQ(testsupport::ThreadsNamed("db checkpoint"), threads_before);
  // About 8 MiB in one commit: some 2,000 pages of 4 KiB.
  ASSERT_FALSE(h->Transaction([](const db::DB& tx) -> global::Error {
    for (int i = 0; i < 2000; ++i) {
      if (auto r = tx.Exec("INSERT INTO blobs (data) VALUES (randomblob(4000))"); !r.ok()) return r.error();
    }
    return {};
  }));
  EXPECT_EQ(testsupport::ThreadsNamed("db checkpoint"), threads_before + 1);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::file_size(file) >= 8'000'000; }))
      << "the database file holds " << std::filesystem::file_size(file) << " bytes";
  auto rows = h->Query("SELECT COUNT(*) FROM blobs");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0][0].Int(), 2020);
  h->Close();
  EXPECT_EQ(testsupport::ThreadsNamed("db checkpoint"), threads_before);
  // Everything is in the file for a connection that starts afresh.
  auto again = db::Open({.dialect = db::Dialect::kSQLite, .dsn = file.string()});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Query("SELECT COUNT(*) FROM blobs")->rows[0][0].Int(), 2020);
  again->Close();
  std::filesystem::remove_all(dir);
}

TEST(Dialector, SQLiteConnectionParametersTakeEffect) {
  auto dir = std::filesystem::temp_directory_path() / ("terminal-dialector-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  logging::Capture cap;
  auto h = db::LoadDB(db::GetDialect("sqlite", (dir / "m.db").string()));
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "Connecting to sqlite database (dsn=" + (dir / "m.db").string() + ")..."));
  EXPECT_EQ(h->Query("PRAGMA journal_mode")->rows[0][0], db::Value("wal"));
  EXPECT_EQ(h->Query("PRAGMA synchronous")->rows[0][0], db::Value(1));  // NORMAL
  // A write behind another connection's write lock waits up to the busy
  // timeout: 5 s for the program's parameters and for a bare path alike,
  // none for an explicit 0. Only lower bounds of time are asserted.
  using namespace std::chrono_literals;
  struct Case {
    std::string suffix;
    std::chrono::milliseconds hold;
    bool writes;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {std::string(db::kSQLiteParams), 400ms, true, 400ms},
      {"", 400ms, true, 400ms},
      {"?_busy_timeout=0", 3000ms, false, 0ms},
      {"?_busy_timeout=150", 3000ms, false, 150ms},
  };
  ASSERT_TRUE(h->Exec("CREATE TABLE IF NOT EXISTS w (x INTEGER)").ok());
  h->Close();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    auto bare = db::Open({.dialect = db::Dialect::kSQLite, .dsn = (dir / "m.db").string() + c.suffix});
    ASSERT_TRUE(bare.ok()) << bare.error().Text();
    ASSERT_TRUE(bare->Query("SELECT 1").ok());  // connected before the lock is taken
    testsupport::HeldWriteLock lock;
    ASSERT_FALSE(lock.Open(dir / "m.db"));
    ASSERT_FALSE(lock.Hold());
    const auto start = std::chrono::steady_clock::now();
    std::thread let_go([&] {
      std::this_thread::sleep_for(c.hold);
      lock.Release();
    });
    auto wrote = bare->Exec("INSERT INTO w (x) VALUES (1)");
    const auto took = std::chrono::steady_clock::now() - start;
    let_go.join();
    EXPECT_EQ(wrote.ok(), c.writes) << (wrote.ok() ? "" : wrote.error().Text());
    EXPECT_GE(took, c.at_least);
    if (!c.writes) EXPECT_LT(took, c.hold);  // it gave up before the lock went
    bare->Close();
  }
  std::filesystem::remove_all(dir);
}

// The journal mode of a database file as the sqlite3 command-line shell
// reads it from the file, outside the layer: "wal", "delete", ... .
std::string JournalModeOnDisk(const std::filesystem::path& file) {
  std::string cmd = "sqlite3 '" + file.string() + "' 'PRAGMA journal_mode' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  int status = ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  if (status != 0) return "sqlite3 exited with status " + std::to_string(status) + ": " + out;
  return out;
}

class OnDiskJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "sqlite3 shell not installed";
    dir_ = std::filesystem::temp_directory_path() / ("terminal-journal-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (auto h = db::MainDB()) h.Close();
    main_db_.Reset();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
};

TEST_F(OnDiskJournal, PlainOpenLeavesTheDefaultRollbackJournal) {
  // The control case: without the layer's parameters the shell sees the
  // default mode, so the checks below tell the two apart.
  auto file = dir_ / "plain.db";
  auto h = db::Open({.dsn = file.string()});
  ASSERT_TRUE(h.ok()) << h.error().Text();
  ASSERT_TRUE(h->Exec("CREATE TABLE t (x INTEGER)").ok());
  h->Close();
  EXPECT_EQ(JournalModeOnDisk(file), "delete");
}

TEST_F(OnDiskJournal, LoadDBCreatesAWALFile) {
  auto file = dir_ / "load.db";
  ASSERT_FALSE(std::filesystem::exists(file));
  auto h = db::LoadDB(db::GetDialect("sqlite", file.string()));
  ASSERT_TRUE(h.ok()) << h.error().Text();
  ASSERT_TRUE(h->Exec("CREATE TABLE t (x INTEGER)").ok());
  // Read while the handle is open, and again once every connection is closed:
  // WAL mode is recorded in the file, not held by the connection.
  EXPECT_EQ(JournalModeOnDisk(file), "wal");
  ASSERT_FALSE(h->CloseAndWait(std::chrono::seconds(5)));
  EXPECT_EQ(JournalModeOnDisk(file), "wal");
}

TEST_F(OnDiskJournal, LoadMainDBCreatesAWALFile) {
  auto file = dir_ / "main.db";
  ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", file.string())));
  auto h = db::MainDB();
  ASSERT_TRUE(h);
  ASSERT_TRUE(h.Exec("CREATE TABLE t (x INTEGER)").ok());
  ASSERT_FALSE(h.CloseAndWait(std::chrono::seconds(5)));
  EXPECT_EQ(JournalModeOnDisk(file), "wal");
}

TEST(Dialector, ConnectionLineMasksThePassword) {
  logging::Capture cap;
  auto h = db::LoadDB(db::GetDialect("postgres", "host=127.0.0.1 port=1 PASSWORD=s3cret dbname=x connect_timeout=1"));
  EXPECT_FALSE(h.ok());
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo,
                           "Connecting to postgres database (dsn=host=127.0.0.1 port=1 PASSWORD=**** dbname=x "
                           "connect_timeout=1)..."));
  EXPECT_EQ(cap.Text().find("s3cret"), std::string::npos);
  db::LoadDB(db::GetDialect("postgres", "postgres://ann:s3cret@127.0.0.1:1/x?connect_timeout=1"));
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "(dsn=postgres://ann:****@127.0.0.1:1/x?connect_timeout=1)"));
}

struct BadTable {
  int ID = 0;
  static void Describe(rec::Record<BadTable>& r) {
    r.Name("dbtest.BadTable").Table("bad; DROP TABLE x");
    r.Field("ID", &BadTable::ID).PrimaryKey();
  }
};

TEST(EnsureTable, FailureIsFatalWithTheRecordName) {
  auto dir = std::filesystem::temp_directory_path() / ("terminal-ensure-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto h = db::Open({.dsn = (dir / "e.db").string()});
  ASSERT_TRUE(h.ok());
  logging::Capture cap;
  db::EnsureTable<BadTable>(&*h);
  ASSERT_EQ(cap.FatalCount(), 1);
  EXPECT_TRUE(cap.Contains(logging::Level::kFatal,
                           "AutoMigrate failed for dbtest.BadTable: invalid SQL identifier \"bad; DROP TABLE x\""))
      << cap.Text();
  h->Close();
  std::filesystem::remove_all(dir);
}

TEST(Schema, EnsurePostgresSchemaRefusesNonIdentifiers) {
  auto err = db::EnsurePostgresSchema("x; DROP SCHEMA public CASCADE");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "create schema: invalid SQL identifier \"x; DROP SCHEMA public CASCADE\"");
}

// ---- counters and gauges ----

struct Item {
  std::int64_t ID = 0;
  std::string Name;
  static void Describe(rec::Record<Item>& r) {
    r.Name("dbtest.Item").Table("items");
    r.Field("ID", &Item::ID).PrimaryKey();
    r.Field("Name", &Item::Name);
  }
};

TEST(Metrics, GaugeRatesRoundHalfUpOverTheTimeBetweenSamples) {
  clk::Fake clock(clk::TimePoint{} + 1000s);
  auto counters = db::CountersFor("gauge-test");
  auto reads = db::ReadsPerSecGauge("gauge-test", clock);
  auto writes = db::WritesPerSecGauge("gauge-test", clock);

  clock.Advance(1s);
  EXPECT_EQ(reads(), 0);  // nothing happened
  EXPECT_EQ(writes(), 0);

  counters->reads += 1;
  clock.Advance(3s);
  EXPECT_EQ(reads(), 0);  // 0.33 + 0.5 truncates to 0

  counters->reads += 3;
  clock.Advance(2s);
  EXPECT_EQ(reads(), 2);  // 1.5 + 0.5

  counters->writes += 7;
  EXPECT_EQ(writes(), 1);  // first sample: 7 over the 6 s since the gauge was made
  counters->writes += 5;
  EXPECT_EQ(writes(), 0);  // no time passed
}

TEST_P(StoreTest, CountersSeeEveryOperationKindOnEveryHandleOfALabel) {
  std::string label = "count-" + std::string(db::DialectName(GetParam())) + std::to_string(::getpid());
  ASSERT_FALSE(db::Migrate(h_, rec::Info<Item>()));
  auto other = Reopen();
  db::RegisterCallbacks(h_, label);
  db::RegisterCallbacks(other, label);
  auto c = db::CountersFor(label);

  Item it{.Name = "a"};
  ASSERT_FALSE(h_.Insert(it));                     // create: write
  it.Name = "b";
  ASSERT_TRUE(other.Update(it).ok());              // update: write
  ASSERT_TRUE(h_.First<Item>("id = ?", {it.ID}).ok());  // query: read
  ASSERT_TRUE(other.Query("SELECT 1").ok());       // row: read
  EXPECT_FALSE(h_.Exec("SELECT * FROM missing_table").ok());  // raw, failed: still a write
  ASSERT_TRUE(h_.Delete(it).ok());                 // delete: write
  EXPECT_EQ(c->reads.load(), 2);
  EXPECT_EQ(c->writes.load(), 4);
}

TEST_P(StoreTest, OpenAppStoreFollowsTheMainDatabase) {
  auto base = std::filesystem::temp_directory_path() / ("terminal-appdata-" + std::to_string(::getpid()) + schema_);
  files::SetAppDataBaseDir(base.string());
  auto main_db = db::InstallMainState();
  std::string main_dsn = GetParam() == db::Dialect::kPostgres ? testsupport::PgServer::Get().URL()
                                                              : (base / "main.db").string();
  std::filesystem::create_directories(base);
  logging::Capture cap;
  ASSERT_FALSE(db::LoadMainDB(db::GetDialect(std::string(db::DialectName(GetParam())), main_dsn)));
  EXPECT_EQ(db::MainDSN(), main_dsn);

  std::string store = "chat" + schema_;
  auto h = db::OpenAppStore("chat", store, "chat.db");
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_TRUE(std::filesystem::is_directory(base / "chat"));
  db::EnsureTable<Item>(&*h);
  EXPECT_EQ(cap.FatalCount(), 0) << cap.Text();
  Item it{.Name = "hello"};
  ASSERT_FALSE(h->Insert(it));
  if (GetParam() == db::Dialect::kPostgres) {
    EXPECT_FALSE(std::filesystem::exists(base / "chat" / "chat.db"));
    auto rows = db::MainDB().Query("SELECT name FROM " + store + ".items");
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    EXPECT_EQ(rows->At(0, "name"), db::Value("hello"));
  } else {
    EXPECT_TRUE(std::filesystem::exists(base / "chat" / "chat.db"));
  }
  h->Close();
  db::MainDB().Close();
  main_db.Reset();
  std::filesystem::remove_all(base);
}

TEST_P(StoreTest, OpenExistingAppStoreCreatesNothingAndOpensWhatIsThere) {
  auto base = std::filesystem::temp_directory_path() / ("terminal-appdata-x-" + std::to_string(::getpid()) + schema_);
  files::SetAppDataBaseDir(base.string());
  auto main_db = db::InstallMainState();
  const bool pg = GetParam() == db::Dialect::kPostgres;
  std::string main_dsn = pg ? testsupport::PgServer::Get().URL() : (base / "main.db").string();
  std::filesystem::create_directories(base);
  logging::Capture cap;
  ASSERT_FALSE(db::LoadMainDB(db::GetDialect(std::string(db::DialectName(GetParam())), main_dsn)));
  const std::string store = "probe" + schema_;
  auto schemas = [&] {
    auto r = db::MainDB().Query("SELECT COUNT(*) FROM pg_namespace WHERE nspname = ?", {store});
    return r.ok() && !r->empty() ? r->rows[0][0].Int() : -1;
  };

  auto none = db::OpenExistingAppStore("probed", store, "probed.db");
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(std::filesystem::exists(base / "probed"));
  if (pg) EXPECT_EQ(schemas(), 0);

  auto made = db::OpenAppStore("probed", store, "probed.db");
  ASSERT_TRUE(made.ok()) << made.error().Text();
  db::EnsureTable<Item>(&*made);
  Item it{.Name = "kept"};
  ASSERT_FALSE(made->Insert(it));
  made->Close();

  auto found = db::OpenExistingAppStore("probed", store, "probed.db");
  ASSERT_TRUE(found.ok()) << found.error().Text();
  ASSERT_TRUE(found->has_value());
  auto rows = (*found)->Query("SELECT name FROM items");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(rows->At(0, "name"), db::Value("kept"));
  (*found)->Close();

  if (pg) ASSERT_TRUE(db::MainDB().Exec("DROP SCHEMA " + store + " CASCADE").ok());
  db::MainDB().Close();
  main_db.Reset();
  files::SetAppDataBaseDir("");
  std::filesystem::remove_all(base);
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoreTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
