#include "db/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "db/dialect.hpp"
#include "db/metrics.hpp"
#include "db_fixture.hpp"
#include "global/files.hpp"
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

TEST(Dialector, SQLiteConnectionParametersTakeEffect) {
  auto dir = std::filesystem::temp_directory_path() / ("terminal-dialector-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  logging::Capture cap;
  auto h = db::LoadDB(db::GetDialect("sqlite", (dir / "m.db").string()));
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "Connecting to sqlite database (dsn=" + (dir / "m.db").string() + ")..."));
  EXPECT_EQ(h->Query("PRAGMA journal_mode")->rows[0][0], db::Value("wal"));
  EXPECT_EQ(h->Query("PRAGMA busy_timeout")->rows[0][0], db::Value(5000));
  EXPECT_EQ(h->Query("PRAGMA synchronous")->rows[0][0], db::Value(1));  // NORMAL
  h->Close();
  std::filesystem::remove_all(dir);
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
  global::SetAppDataBaseDir(base.string());
  db::ResetMainDBForTest();
  std::string main_dsn = GetParam() == db::Dialect::kPostgres ? dbtest::PgServer::Get().URL()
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
  db::ResetMainDBForTest();
  std::filesystem::remove_all(base);
}

INSTANTIATE_TEST_SUITE_P(Dialects, StoreTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
