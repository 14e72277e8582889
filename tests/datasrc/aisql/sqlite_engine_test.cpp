#include <gtest/gtest.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "datasrc/aisql/aisql.hpp"
#include "datasrc/aisql/internal/engines.hpp"
#include "global/error.hpp"
#include "support/temp_dir.hpp"

namespace {

using aisql::Config;
using aisql::Engine;

// Two users' trades and notes (scoped), prices (shared) and an unlisted
// users table, written by the sqlite3 shell in WAL mode as the server keeps
// its files.
constexpr const char* kFixture = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE trades (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, symbol TEXT, qty REAL, note BLOB);
INSERT INTO trades VALUES (1, 1, 'BTC', 1.5, CAST('first note' AS BLOB));
INSERT INTO trades VALUES (2, 1, 'ETH', 2, NULL);
INSERT INTO trades VALUES (3, 2, 'SOL', 3, 'bob-secret');
CREATE TABLE notes (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, body TEXT);
INSERT INTO notes VALUES (1, 2, 'bob-secret');
CREATE TABLE prices (symbol TEXT, price REAL);
INSERT INTO prices VALUES ('BTC', 100), ('ETH', 10);
CREATE TABLE users (id INTEGER PRIMARY KEY, password TEXT);
INSERT INTO users VALUES (1, 'bob-secret');
)sql";

// Makes `path` with the sqlite3 shell from `sql`.
void MakeWithShell(const std::string& path, const std::string& sql) {
  std::string script = path + ".sql";
  testsupport::WriteFile(script, sql);
  auto quoted = [](const std::string& s) {
    std::string out = "'";
    for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
  };
  std::string cmd = "sqlite3 " + quoted(path) + " < " + quoted(script) + " > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

aisql::Schema FixtureSchema() { return {.ScopedTables = {"trades", "notes"}, .SharedTables = {"prices"}}; }

class SQLiteEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.Path() + "/app.db";
    MakeWithShell(path_, kFixture);
    engine_ = MakeEngine({.Schema = FixtureSchema()});
  }

  std::unique_ptr<Engine> MakeEngine(Config cfg, std::string path = {}) {
    auto e = aisql::New("sqlite", path.empty() ? path_ : path, std::move(cfg));
    EXPECT_TRUE(e.ok()) << e.error().Text();
    return e.ok() ? std::move(*e) : nullptr;
  }

  // Every cell of the result as text, for "is this value anywhere" checks.
  static std::string AllText(const aisql::Result& r) {
    std::string out;
    for (const auto& row : r.Rows) {
      for (const auto& v : row) out += v.String() + "|";
    }
    return out;
  }

  // The source file's row count, read with the plain SQLite API.
  std::int64_t SourceCount(const std::string& table) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::string sql = "SELECT count(*) FROM " + table;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::int64_t n = -1;
    if (st != nullptr && sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  testsupport::TempDir dir_;
  std::string path_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(SQLiteEngineTest, ScopedTablesShowOnlyTheCallersRows) {
  struct Case {
    std::uint64_t user;
    std::vector<std::int64_t> ids;
  } cases[] = {{1, {1, 2}}, {2, {3}}, {3, {}}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    auto r = engine_->RunQuery(context::Background(), tc.user, "SELECT id, symbol FROM trades ORDER BY id");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Columns, (std::vector<std::string>{"id", "symbol"}));
    std::vector<std::int64_t> ids;
    for (const auto& row : r->Rows) ids.push_back(row[0].Int());
    EXPECT_EQ(ids, tc.ids);
    EXPECT_FALSE(r->Truncated);
  }
  // Joins and aggregates see the same copy.
  auto r = engine_->RunQuery(context::Background(), 1,
                             "SELECT count(*), sum(t.qty * p.price) FROM trades t JOIN prices p USING (symbol)");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Rows[0][0].Int(), 2);
  EXPECT_DOUBLE_EQ(r->Rows[0][1].Float(), 1.5 * 100 + 2 * 10);
}

TEST_F(SQLiteEngineTest, SharedTablesShowEveryRow) {
  for (std::uint64_t user : {1, 2, 99}) {
    auto r = engine_->RunQuery(context::Background(), user, "SELECT symbol, price FROM prices ORDER BY symbol");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    ASSERT_EQ(r->Rows.size(), 2u);
    EXPECT_EQ(r->Rows[0][0].Text(), "BTC");
    EXPECT_DOUBLE_EQ(r->Rows[0][1].Float(), 100);
  }
}

TEST_F(SQLiteEngineTest, StatementsOutsideTheCopiesAndWritesAreRefused) {
  std::string other = dir_.Path() + "/other.db";
  struct Case {
    std::string sql;
    std::string cause;  // a part of the driver's message
  } cases[] = {
      {"SELECT * FROM src.trades", "prohibited"},
      {"SELECT count(*) FROM src.trades", "not authorized"},
      {"SELECT 1 FROM src.notes", "not authorized"},
      {"SELECT * FROM users", "prohibited"},
      {"SELECT * FROM src.users", "prohibited"},
      {"SELECT sql FROM src.sqlite_master", "prohibited"},
      {"INSERT INTO trades VALUES (9, 1, 'X', 1, NULL)", "not authorized"},
      {"UPDATE trades SET qty = 0", "not authorized"},
      {"DELETE FROM trades", "not authorized"},
      {"DROP TABLE trades", "not authorized"},
      {"CREATE TABLE x (a)", "not authorized"},
      {"CREATE TEMP VIEW w AS SELECT 1", "not authorized"},
      {"PRAGMA table_info(trades)", "not authorized"},
      {"PRAGMA src.journal_mode = DELETE", "not authorized"},
      {"ATTACH DATABASE '" + other + "' AS y", "not authorized"},
      {"DETACH DATABASE src", "not authorized"},
      {"VACUUM", "not authorized"},
      {"VACUUM src INTO '" + other + "'", "not authorized"},
      {"SELECT 1; DELETE FROM trades", "more than one statement"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    auto r = engine_->RunQuery(context::Background(), 1, tc.sql);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind("aisql: query: ", 0), 0u) << r.error().Text();
    EXPECT_NE(r.error().Text().find(tc.cause), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(SourceCount("trades"), 3);
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(SQLiteEngineTest, RecursiveQueriesRunAndARunawayOneEndsAtTheTimeOut) {
  auto r = engine_->RunQuery(context::Background(), 1,
                             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10) "
                             "SELECT sum(x) FROM c");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Rows[0][0].Int(), 55);

  // The default 30 s, on an injected clock.
  clk::Fake fake;
  clk::ScopedDefault use(fake);
  auto runaway = std::async(std::launch::async, [&] {
    return engine_->RunQuery(context::Background(), 1,
                             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  });
  // The statement's deadline is the one timer on the clock.
  for (int i = 0; i < 500 && fake.PendingTimers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fake.PendingTimers(), 1u);
  fake.Advance(std::chrono::seconds(29));
  EXPECT_EQ(runaway.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  fake.Advance(std::chrono::seconds(1));
  ASSERT_EQ(runaway.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto out = runaway.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "aisql: query: interrupted");
  EXPECT_TRUE(out.error().Is(global::errs::kDeadline));
}

TEST_F(SQLiteEngineTest, CancellingTheCallersContextEndsTheStatement) {
  auto [c, cancel] = context::WithCancel(context::Background());
  auto runaway = std::async(std::launch::async, [&, c = c] {
    return engine_->RunQuery(c, 1,
                             "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c");
  });
  cancel();
  ASSERT_EQ(runaway.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto out = runaway.get();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Is(global::errs::kCanceled)) << out.error().Text();
}

TEST_F(SQLiteEngineTest, RowLimitCutsAndSaysSo) {
  auto counting = [](int n) {
    return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
           ") SELECT x FROM c";
  };
  struct Case {
    int limit;
    std::string sql;
    std::size_t rows;
    bool truncated;
  } cases[] = {
      {2, counting(3), 2, true},
      {2, counting(2), 2, false},
      {2, "SELECT x FROM (SELECT 1 AS x) WHERE x > 1", 0, false},
      {0, counting(501), 500, true},  // 0 means 500
      {0, counting(500), 500, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    auto eng = MakeEngine({.Schema = FixtureSchema(), .RowLimit = tc.limit});
    auto r = eng->RunQuery(context::Background(), 1, tc.sql);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Columns, std::vector<std::string>{"x"});
    EXPECT_EQ(r->Rows.size(), tc.rows);
    EXPECT_EQ(r->Truncated, tc.truncated);
    if (!r->Rows.empty()) {
      EXPECT_EQ(r->Rows.back()[0].Int(), static_cast<std::int64_t>(tc.rows));
    }
  }
}

TEST_F(SQLiteEngineTest, AValueCannotGrowPastItsCap) {
  for (const char* sql : {"SELECT length(randomblob(100000000))",
                          "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 100) "
                          "SELECT length(group_concat(randomblob(1000000))) FROM c"}) {
    SCOPED_TRACE(sql);
    auto r = engine_->RunQuery(context::Background(), 1, sql);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "aisql: query: string or blob too big");
  }
  auto r = engine_->RunQuery(context::Background(), 1, "SELECT length(randomblob(1000000))");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Rows[0][0].Int(), 1000000);
}

TEST_F(SQLiteEngineTest, ValuesKeepTheirKindsAndBlobsComeBackAsText) {
  auto r = engine_->RunQuery(context::Background(), 1, "SELECT id, qty, note, symbol FROM trades ORDER BY id");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->Rows.size(), 2u);
  EXPECT_EQ(r->Rows[0][0].type(), db::Value::Type::kInt);
  EXPECT_EQ(r->Rows[0][1].type(), db::Value::Type::kFloat);
  EXPECT_EQ(r->Rows[0][2].type(), db::Value::Type::kText);
  EXPECT_EQ(r->Rows[0][2].Text(), "first note");
  EXPECT_TRUE(r->Rows[1][2].IsNull());
}

TEST_F(SQLiteEngineTest, ConstructionFailures) {
  struct Case {
    std::string dialect;
    aisql::Schema schema;
    std::string want;
  } cases[] = {
      {"mysql", {}, "aisql: unsupported dialect: mysql"},
      {"sqlite", {.ScopedTables = {"1trades"}}, "aisql: invalid scoped table name \"1trades\""},
      {"sqlite", {.ScopedTables = {"my-trades"}}, "aisql: invalid scoped table name \"my-trades\""},
      {"sqlite", {.ScopedTables = {""}}, "aisql: invalid scoped table name \"\""},
      {"postgres", {.ScopedTables = {"a\"b"}}, "aisql: invalid scoped table name \"a\\\"b\""},
      {"sqlite", {.ScopedTables = {"ok"}, .SharedTables = {"x y"}}, "aisql: invalid shared table name \"x y\""},
      {"postgres", {.SharedTables = {"p;drop"}}, "aisql: invalid shared table name \"p;drop\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    auto e = aisql::New(tc.dialect, path_, {.Schema = tc.schema});
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Text(), tc.want);
  }
}

TEST_F(SQLiteEngineTest, SetUpFailuresNameTheirStep) {
  struct Case {
    std::string path;
    aisql::Schema schema;
    std::string prefix;
  } cases[] = {
      {dir_.Path() + "/missing.db", FixtureSchema(), "aisql: attach source: "},
      {"", {.ScopedTables = {"trades", "prices"}}, "aisql: copy prices: "},  // no user_id column
      {"", {.ScopedTables = {"absent"}}, "aisql: copy absent: "},
      {"", {.ScopedTables = {"trades"}, .SharedTables = {"absent"}}, "aisql: shared view absent: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.prefix);
    auto eng = MakeEngine({.Schema = tc.schema}, tc.path);
    auto r = eng->RunQuery(context::Background(), 1, "SELECT 1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind(tc.prefix, 0), 0u) << r.error().Text();
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/missing.db"));
}

TEST_F(SQLiteEngineTest, PathsWithURICharactersOpenTheRightFile) {
  std::string odd_dir = dir_.Path() + "/it's a ?#%20 dir";
  std::filesystem::create_directories(odd_dir);
  std::string odd = odd_dir + "/data.db";
  MakeWithShell(odd, "CREATE TABLE trades (id INTEGER, user_id INTEGER); INSERT INTO trades VALUES (42, 7);");
  auto eng = MakeEngine({.Schema = {.ScopedTables = {"trades"}}}, odd);
  auto r = eng->RunQuery(context::Background(), 7, "SELECT id FROM trades");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->Rows.size(), 1u);
  EXPECT_EQ(r->Rows[0][0].Int(), 42);
  EXPECT_EQ(aisql::internal::ReadOnlyURI("/a b/c?d#e%"), "file:/a%20b/c%3Fd%23e%25?mode=ro&immutable=0");
}

TEST_F(SQLiteEngineTest, ConcurrentStatementsOfDifferentUsersStayApart) {
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 16; ++i) {
    std::uint64_t user = 1 + i % 2;
    runs.push_back(std::async(std::launch::async, [&, user] {
      auto r = engine_->RunQuery(context::Background(), user, "SELECT group_concat(symbol) FROM trades");
      return r.ok() ? r->Rows[0][0].Text() : r.error().Text();
    }));
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(runs[i].get(), i % 2 == 0 ? "BTC,ETH" : "SOL");
}

}  // namespace
