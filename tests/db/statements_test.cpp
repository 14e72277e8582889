// Statements of a user's own on the database layer: a row-capped query that
// stops reading, the set-up every new connection gets, and a transaction that
// is always rolled back and leaves nothing in the session.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "db/db.hpp"
#include "db_fixture.hpp"

namespace dbtest {
namespace {

using namespace std::chrono_literals;

// Counts without end; only a reader that stops early ever finishes it.
constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c";

global::Result<db::LimitedRows> Limited(const db::DB& h, std::string_view sql, std::size_t max) {
  db::LimitedRows out;
  if (auto err = h.QueryLimited(sql, max, out)) return err;
  return out;
}

TEST_P(DialectTest, QueryLimitedKeepsTheFirstRowsAndSaysWhetherThereWereMore) {
  ASSERT_TRUE(h_.Exec("CREATE TABLE five (n INTEGER)").ok());
  ASSERT_TRUE(h_.Exec("INSERT INTO five (n) VALUES (1), (2), (3), (4), (5)").ok());
  struct Case {
    const char* name;
    std::size_t max;
    std::size_t rows;
    bool truncated;
  };
  for (const Case& c : {Case{"none wanted", 0, 0, true}, Case{"fewer", 3, 3, true}, Case{"exactly all", 5, 5, false},
                        Case{"more than there are", 10, 5, false}}) {
    SCOPED_TRACE(c.name);
    auto r = Limited(h_, "SELECT n FROM five ORDER BY n", c.max);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->rows.columns, std::vector<std::string>{"n"});
    ASSERT_EQ(r->rows.size(), c.rows);
    for (std::size_t i = 0; i < c.rows; ++i) EXPECT_EQ(r->rows.rows[i][0].Int(), static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(r->truncated, c.truncated);
  }
  auto empty = Limited(h_, "SELECT n FROM five WHERE n > 9", 3);
  ASSERT_TRUE(empty.ok()) << empty.error().Text();
  EXPECT_EQ(empty->rows.columns, std::vector<std::string>{"n"});
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_FALSE(empty->truncated);
}

// The rows are read as they come: a statement without end stops at the cap,
// and the handle goes on working (PostgreSQL's cancel of the cut statement
// meets no later one).
TEST_P(DialectTest, QueryLimitedStopsAStatementThatWouldNeverEnd) {
  const auto started = std::chrono::steady_clock::now();
  auto r = Limited(h_, kEndless, 1000);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  ASSERT_EQ(r->rows.size(), 1000u);
  EXPECT_EQ(r->rows.rows.back()[0].Int(), 1000);
  EXPECT_TRUE(r->truncated);
  for (int i = 0; i < 5; ++i) {
    auto after = h_.Query("SELECT 1 + ? AS n", {i});
    ASSERT_TRUE(after.ok()) << after.error().Text();
    EXPECT_EQ(after->rows[0][0].Int(), i + 1);
  }
}

// The text reaches the server as written: PostgreSQL's "?" operator is no
// placeholder there.
TEST_P(DialectTest, QueryLimitedSendsTheStatementAsWritten) {
  if (GetParam() != db::Dialect::kPostgres) GTEST_SKIP() << "the \"?\" operator is PostgreSQL's";
  EXPECT_FALSE(h_.Query("SELECT '{\"a\": 1}'::jsonb ? 'a'").ok()) << "Query numbers its placeholders";
  auto r = Limited(h_, "SELECT '{\"a\": 1}'::jsonb ? 'a' AS has, '{\"a\": 1}'::jsonb ? 'b' AS other", 10);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows.rows[0][0].Bool(), true);
  EXPECT_EQ(r->rows.rows[0][1].Bool(), false);
}

// A statement that fails after some rows keeps them, and its error carries
// the server's message alone.
TEST_P(DialectTest, QueryLimitedKeepsTheRowsBeforeAFailureAndTheServersMessage) {
  if (GetParam() != db::Dialect::kPostgres) GTEST_SKIP() << "SQLite divides by zero without an error";
  db::LimitedRows out;
  auto err = h_.QueryLimited("SELECT 10 / (3 - n) AS q FROM generate_series(1, 5) AS n", 10, out);
  ASSERT_TRUE(err);
  ASSERT_EQ(out.rows.size(), 2u);
  EXPECT_EQ(out.rows.rows[1][0].Int(), 10);
  EXPECT_FALSE(out.truncated);
  const auto* server = err.As<db::ServerMessage>();
  ASSERT_NE(server, nullptr) << err.Text();
  EXPECT_EQ(server->primary, "division by zero");
  EXPECT_NE(err.Text(), server->primary) << "the error's own text keeps the severity";

  auto dup = h_.Exec("CREATE TABLE one (id INTEGER PRIMARY KEY)");
  ASSERT_TRUE(dup.ok());
  ASSERT_TRUE(h_.Exec("INSERT INTO one (id) VALUES (1)").ok());
  auto again = h_.Exec("INSERT INTO one (id) VALUES (1)");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(db::kUniqueViolation));
  ASSERT_NE(again.error().As<db::ServerMessage>(), nullptr);
  EXPECT_EQ(again.error().As<db::ServerMessage>()->primary.rfind("duplicate key value", 0), 0u);
}

// A per-connection setting each dialect keeps for the session.
std::string SetSession(db::Dialect d, const std::string& value) {
  return d == db::Dialect::kPostgres ? "SELECT set_config('application_name', '" + value + "', false)"
                                     : "PRAGMA cache_size = " + value;
}
std::string ReadSession(db::Dialect d) {
  return d == db::Dialect::kPostgres ? "SELECT current_setting('application_name')" : "PRAGMA cache_size";
}
std::string TextOf(const db::Value& v) { return v.type() == db::Value::Type::kInt ? std::to_string(v.Int()) : v.Text(); }

TEST_P(DialectTest, EveryNewConnectionIsSetUpBeforeItsFirstUse) {
  int calls = 0;
  db::DB kept;
  auto h = db::Open({.dialect = GetParam(), .dsn = dsn_, .max_open = 2, .max_idle = 2,
                     .on_connect = [&](const db::DB& conn) -> global::Error {
                       ++calls;
                       kept = conn;
                       return conn.Query(SetSession(GetParam(), "-4321")).error();
                     }});
  ASSERT_TRUE(h.ok()) << h.error().Text();
  EXPECT_EQ(calls, 1) << "Open makes the first connection";
  // Two connections at once: the transaction's and the statement's.
  std::string inside, outside;
  auto err = h->Transaction([&](const db::DB& tx) -> global::Error {
    auto a = tx.Query(ReadSession(GetParam()));
    if (!a.ok()) return a.error();
    inside = TextOf(a->rows[0][0]);
    auto b = h->Query(ReadSession(GetParam()));
    if (!b.ok()) return b.error();
    outside = TextOf(b->rows[0][0]);
    return {};
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(inside, "-4321");
  EXPECT_EQ(outside, "-4321");
  EXPECT_FALSE(kept.Query("SELECT 1").ok()) << "the set-up's handle outlived its call";
  h->Close();

  const global::Error refused = global::Error::New("refused by the set-up");
  auto failing = db::Open({.dialect = GetParam(), .dsn = dsn_,
                           .on_connect = [&](const db::DB&) { return refused; }});
  ASSERT_FALSE(failing.ok());
  EXPECT_TRUE(failing.error().Is(refused)) << failing.error().Text();
}

TEST_P(DialectTest, RolledBackLeavesNoWriteWhateverItsFunctionReturns) {
  ASSERT_TRUE(h_.Exec("CREATE TABLE notes (n INTEGER)").ok());
  const global::Error failed = global::Error::New("the work failed");
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    auto err = h_.RolledBack([&](const db::DB& tx) -> global::Error {
      if (auto e = tx.Exec("INSERT INTO notes (n) VALUES (1)").error()) return e;
      auto seen = tx.Query("SELECT count(*) FROM notes");
      if (!seen.ok()) return seen.error();
      EXPECT_EQ(seen->rows[0][0].Int(), 1) << "the transaction sees its own write";
      return fail ? failed : global::Error{};
    });
    if (fail) {
      EXPECT_TRUE(err.Is(failed)) << err.Text();
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
    auto n = h_.Query("SELECT count(*) FROM notes");
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(n->rows[0][0].Int(), 0);
  }
  auto nested = h_.Transaction([&](const db::DB& tx) { return tx.RolledBack([](const db::DB&) { return global::Error{}; }); });
  EXPECT_TRUE(nested) << "a rolled-back transaction inside a transaction";
}

// What a statement left in the session goes with the rollback, and a
// connection whose last statement may still meet a cancel is not reused.
TEST_P(DialectTest, RolledBackCleansTheSessionOrDropsTheConnection) {
  if (GetParam() != db::Dialect::kPostgres) GTEST_SKIP() << "session locks and backends are PostgreSQL's";
  auto one = db::Open({.dialect = GetParam(), .dsn = dsn_, .max_open = 1, .max_idle = 1});
  ASSERT_TRUE(one.ok()) << one.error().Text();
  auto pid = [&]() -> std::int64_t {
    auto r = one->Query("SELECT pg_backend_pid()");
    return r.ok() ? r->rows[0][0].Int() : -1;
  };

  auto err = one->RolledBack([](const db::DB& tx) -> global::Error {
    if (auto e = tx.Query("SELECT pg_advisory_lock(4242)").error()) return e;
    return tx.Exec("PREPARE leftover AS SELECT 1").error();
  });
  ASSERT_FALSE(err) << err.Text();
  auto other = Reopen();
  auto lock = other.Query("SELECT pg_try_advisory_lock(4242)");
  ASSERT_TRUE(lock.ok()) << lock.error().Text();
  EXPECT_TRUE(lock->rows[0][0].Bool()) << "the session lock outlived the rollback";
  other.Close();
  EXPECT_FALSE(one->Exec("EXECUTE leftover").ok()) << "the prepared statement outlived the rollback";

  struct Case {
    const char* name;
    bool reused;
    std::function<global::Error(const db::DB& tx, const context::CancelFn& cancel)> work;
  };
  const Case cases[] = {
      {"finished", true, [](const db::DB& tx, const context::CancelFn&) { return tx.Query("SELECT 1").error(); }},
      {"cut short", false,
       [](const db::DB& tx, const context::CancelFn&) { return Limited(tx, kEndless, 10).error(); }},
      {"context ended", false,
       [](const db::DB& tx, const context::CancelFn& cancel) {
         cancel();
         return global::Error{};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = pid();
    ASSERT_GT(before, 0);
    auto [ctx, cancel] = context::WithCancel(context::Background());
    auto e = one->WithContext(ctx).RolledBack([&](const db::DB& tx) { return c.work(tx, cancel); });
    EXPECT_FALSE(e) << e.Text();
    cancel();
    EXPECT_EQ(pid() == before, c.reused);
  }
}

}  // namespace
}  // namespace dbtest
