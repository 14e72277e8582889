#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "datasrc/aisql/aisql.hpp"
#include "datasrc/aisql/internal/engines.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "global/error.hpp"
#include "support/pg_server.hpp"

namespace {

// Output of a shell command, or "" when it fails.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// The verifier checked against Python's hashlib and hmac, an independent
// implementation of PBKDF2 and HMAC.
TEST(ScramVerifier, MatchesAnIndependentComputation) {
  struct Case {
    std::string password, salt;
    int iterations;
  } cases[] = {{"pencil", "0123456789abcdef", 4096}, {"a longer pass phrase with spaces", "salt", 10}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.password);
    std::string py =
        "python3 -c \"import hashlib,hmac,base64 as b;p=b'" + tc.password + "';s=b'" + tc.salt +
        "';i=" + std::to_string(tc.iterations) +
        ";k=hashlib.pbkdf2_hmac('sha256',p,s,i);e=lambda x:b.b64encode(x).decode();"
        "print('SCRAM-SHA-256$%d:%s$%s:%s'%(i,e(s),e(hashlib.sha256(hmac.new(k,b'Client Key','sha256').digest())"
        ".digest()),e(hmac.new(k,b'Server Key','sha256').digest())),end='')\"";
    std::string want = Shell(py);
    ASSERT_FALSE(want.empty()) << "python3 not available";
    EXPECT_EQ(aisql::internal::ScramVerifier(tc.password, tc.salt, tc.iterations), want);
  }
}

// A schema owned by a role that is no superuser but may create roles, as the
// server's own database role would be; the tables belong to it.
class PostgresEngineTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto& pg = testsupport::PgServer::Get();
    if (!pg.Available()) GTEST_SKIP() << "PostgreSQL not available: " << pg.Reason();
    static std::atomic<int> counter{0};
    std::string n = std::to_string(::getpid()) + "_" + std::to_string(counter++);
    schema_ = "aisql_" + n;
    owner_role_ = "aisql_owner_" + n;
    auto admin = db::Open({.dialect = db::Dialect::kPostgres, .dsn = pg.DSN()});
    ASSERT_TRUE(admin.ok()) << admin.error().Text();
    admin_ = *admin;
    for (const std::string& sql : {
             "CREATE ROLE " + owner_role_ + " LOGIN CREATEROLE",
             "CREATE SCHEMA " + schema_ + " AUTHORIZATION " + owner_role_,
         }) {
      ASSERT_TRUE(admin_.Exec(sql).ok()) << sql;
    }
    base_dsn_ = "host=127.0.0.1 port=" + std::to_string(pg.Port()) + " dbname=postgres";
    owner_dsn_ = db::AppendSearchPath(base_dsn_ + " user=" + owner_role_, schema_);
    auto owner = db::Open({.dialect = db::Dialect::kPostgres, .dsn = owner_dsn_});
    ASSERT_TRUE(owner.ok()) << owner.error().Text();
    owner_ = *owner;
    for (const char* sql : {
             "CREATE TABLE t (id integer PRIMARY KEY, user_id bigint NOT NULL, body text, data bytea)",
             "INSERT INTO t VALUES (1, 1, 'ann-1', NULL), (2, 1, 'ann-2', '\\x6869'), (3, 2, 'bob-secret', NULL)",
             "CREATE TABLE prices (symbol text, price double precision)",
             "INSERT INTO prices VALUES ('BTC', 100), ('ETH', 10)",
             "CREATE TABLE users (id integer, password text)",
             "INSERT INTO users VALUES (2, 'bob-secret')",
             "CREATE VIEW v AS SELECT * FROM t",
         }) {
      ASSERT_TRUE(owner_.Exec(sql).ok()) << sql;
    }
  }

  void TearDown() override {
    engines_.clear();
    if (owner_) owner_.Close();
  }

  // An engine over the test schema, protected.
  aisql::Engine* MakeEngine(aisql::Config cfg = {}) {
    if (cfg.Schema.ScopedTables.empty()) cfg.Schema = {.ScopedTables = {"t", "v", "absent"}, .SharedTables = {"prices"}};
    auto e = aisql::New("postgres", owner_dsn_, cfg);
    EXPECT_TRUE(e.ok()) << e.error().Text();
    if (!e.ok()) return nullptr;
    auto err = aisql::EnsurePostgresRLS(context::Background(), owner_, **e);
    EXPECT_FALSE(err) << err.Text();
    engines_.push_back(std::move(*e));
    return engines_.back().get();
  }

  static std::string AllText(const aisql::Result& r) {
    std::string out;
    for (const auto& row : r.Rows) {
      for (const auto& v : row) out += v.String() + "|";
    }
    return out;
  }

  std::string schema_, owner_role_, base_dsn_, owner_dsn_;
  db::DB admin_, owner_;
  std::vector<std::unique_ptr<aisql::Engine>> engines_;
};

TEST_P(PostgresEngineTest, TwoUsersOnOnePooledConnectionSeeDisjointRows) {
  auto* eng = MakeEngine();
  ASSERT_NE(eng, nullptr);
  struct Case {
    std::uint64_t user;
    std::string ids;
  } cases[] = {{1, "1,2"}, {2, "3"}, {1, "1,2"}, {3, ""}};
  std::vector<std::int64_t> pids;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.user);
    auto r = eng->RunQuery(context::Background(), tc.user,
                           "SELECT pg_backend_pid() AS pid, string_agg(id::text, ',' ORDER BY id) AS ids FROM t");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Columns, (std::vector<std::string>{"pid", "ids"}));
    pids.push_back(r->Rows[0][0].Int());
    EXPECT_EQ(r->Rows[0][1].IsNull() ? "" : r->Rows[0][1].Text(), tc.ids);
  }
  // Statements one after another reuse the one idle connection.
  for (auto pid : pids) EXPECT_EQ(pid, pids[0]);

  // Shared tables show every row.
  auto r = eng->RunQuery(context::Background(), 2, "SELECT symbol, price FROM prices ORDER BY symbol");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->Rows.size(), 2u);
  EXPECT_DOUBLE_EQ(r->Rows[0][1].Float(), 100);

  // Bytes come back as text.
  r = eng->RunQuery(context::Background(), 1, "SELECT data FROM t WHERE id = 2");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Rows[0][0].Text(), "hi");
}

TEST_P(PostgresEngineTest, EscapesRevealNothingOfAnotherUser) {
  auto* eng = MakeEngine();
  ASSERT_NE(eng, nullptr);
  struct Case {
    std::string sql;
    std::string error;  // part of the error; "" when the statement runs
  } cases[] = {
      {"SELECT set_config('app.current_user_id', '2', true), * FROM t", ""},
      {"SELECT set_config('app.current_user_id', '2', false), query_to_xml('SELECT * FROM t', true, false, '')", ""},
      {"SELECT query_to_xml('SELECT * FROM t WHERE user_id = 2', true, false, '')", ""},
      {"SELECT set_config('role', 'none', true), query_to_xml('SELECT * FROM t', true, false, '')", ""},
      {"SELECT set_config('role', '" + owner_role_ + "', true), query_to_xml('SELECT * FROM t', true, false, '')",
       "permission denied to set role"},
      {"SELECT query_to_xml('SET ROLE " + owner_role_ + "; SELECT * FROM t', true, false, '')", "not allowed"},
      {"SELECT * FROM t; SELECT * FROM t WHERE user_id = 2", "cannot insert multiple commands"},
      {"SELECT * FROM users", "permission denied"},
      {"SELECT * FROM v", "permission denied"},
      {"SELECT query_to_xml('SELECT * FROM users', true, false, '')", "permission denied"},
      {"SELECT * FROM aisql_bindings WHERE user_id = 2", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    auto r = eng->RunQuery(context::Background(), 1, tc.sql);
    if (tc.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(AllText(*r).find("bob-secret"), std::string::npos) << AllText(*r);
      EXPECT_EQ(AllText(*r).find(">3<"), std::string::npos) << AllText(*r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text().rfind("aisql: query: ", 0), 0u) << r.error().Text();
      EXPECT_NE(r.error().Text().find(tc.error), std::string::npos) << r.error().Text();
    }
  }
  // The next statement on the pooled connection is bound anew.
  auto r = eng->RunQuery(context::Background(), 2, "SELECT body FROM t");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(AllText(*r), "bob-secret|");
}

TEST_P(PostgresEngineTest, ConcurrentStatementsShareAtMostFourConnections) {
  auto* eng = MakeEngine();
  ASSERT_NE(eng, nullptr);
  std::vector<std::future<std::pair<std::int64_t, std::string>>> runs;
  for (int i = 0; i < 12; ++i) {
    std::uint64_t user = 1 + i % 2;
    runs.push_back(std::async(std::launch::async, [eng, user] {
      auto r = eng->RunQuery(context::Background(), user,
                             "SELECT (SELECT count(*) FROM pg_stat_activity WHERE usename = current_user), "
                             "string_agg(body, ',' ORDER BY id), pg_sleep(0.05)::text FROM t");
      if (!r.ok()) return std::pair<std::int64_t, std::string>{0, r.error().Text()};
      return std::pair<std::int64_t, std::string>{r->Rows[0][0].Int(), r->Rows[0][1].Text()};
    }));
  }
  // Each statement counts the reader's sessions open at that moment.
  std::int64_t most = 0;
  for (int i = 0; i < 12; ++i) {
    auto [open, bodies] = runs[i].get();
    EXPECT_EQ(bodies, i % 2 == 0 ? "ann-1,ann-2" : "bob-secret");
    most = std::max(most, open);
  }
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 4);
}

TEST_P(PostgresEngineTest, WritesFailInsideTheReadOnlyTransaction) {
  auto* eng = MakeEngine();
  ASSERT_NE(eng, nullptr);
  for (const char* sql : {"INSERT INTO t VALUES (9, 1, 'x', NULL)", "UPDATE t SET body = 'x'", "DELETE FROM t",
                          "CREATE TABLE x (a int)"}) {
    SCOPED_TRACE(sql);
    auto r = eng->RunQuery(context::Background(), 1, sql);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind("aisql: query: ", 0), 0u) << r.error().Text();
  }
  auto count = owner_.Query("SELECT count(*), count(*) FILTER (WHERE body = 'x') FROM t");
  ASSERT_TRUE(count.ok()) << count.error().Text();
  EXPECT_EQ(count->rows[0][0].Int(), 3);  // the owner still sees every row
  EXPECT_EQ(count->rows[0][1].Int(), 0);
  auto bindings = admin_.Query("SELECT count(*) FROM " + schema_ + ".aisql_bindings");
  ASSERT_TRUE(bindings.ok());
  EXPECT_EQ(bindings->rows[0][0].Int(), 0);  // bindings are never committed
}

TEST_P(PostgresEngineTest, ProtectionIsVisibleAndInstalledOnce) {
  ASSERT_NE(MakeEngine(), nullptr);
  ASSERT_NE(MakeEngine(), nullptr);  // a second set-up, as after a restart

  std::string out =
      Shell("PGOPTIONS='-c search_path=" + schema_ + "' psql '" + base_dsn_ + " user=" + owner_role_ + "' -X -c '\\d+ t' 2>&1");
  EXPECT_NE(out.find("Policies (forced row security enabled):"), std::string::npos) << out;
  EXPECT_NE(out.find("\"t_aisql_user_isolation\""), std::string::npos) << out;

  auto policies = admin_.Query("SELECT tablename FROM pg_policies WHERE schemaname = ?", {schema_});
  ASSERT_TRUE(policies.ok()) << policies.error().Text();
  ASSERT_EQ(policies->size(), 1u);  // one, on the table; the view and the missing name are passed over
  EXPECT_EQ(policies->rows[0][0].Text(), "t");

  // The reader: may log in, nothing more; the password reached the server
  // only as a verifier.
  auto roles = admin_.Query(
      "SELECT r.rolname, r.rolsuper, r.rolbypassrls, r.rolcreaterole, r.rolcanlogin, a.rolpassword, "
      "(SELECT count(*) FROM pg_auth_members m WHERE m.member = r.oid), "
      "(SELECT count(*) FROM pg_shdepend d WHERE d.refobjid = r.oid AND d.deptype = 'o') "
      "FROM pg_roles r JOIN pg_authid a ON a.oid = r.oid "
      "WHERE has_table_privilege(r.oid, ?, 'SELECT') AND r.rolname LIKE 'aisql\\_%' AND r.rolname <> ?",
      {schema_ + ".t", owner_role_});
  ASSERT_TRUE(roles.ok()) << roles.error().Text();
  ASSERT_EQ(roles->size(), 1u);
  const auto& role = roles->rows[0];
  EXPECT_FALSE(role[1].Bool());
  EXPECT_FALSE(role[2].Bool());
  EXPECT_FALSE(role[3].Bool());
  EXPECT_TRUE(role[4].Bool());
  EXPECT_EQ(role[5].Text().rfind("SCRAM-SHA-256$4096:", 0), 0u) << role[5].Text();
  EXPECT_EQ(role[6].Int(), 0);
  EXPECT_EQ(role[7].Int(), 0);
  auto grants = admin_.Query(
      "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = ? AND has_table_privilege(?, c.oid, 'SELECT') ORDER BY c.relname",
      {schema_, role[0].Text()});
  ASSERT_TRUE(grants.ok()) << grants.error().Text();
  std::string names;
  for (const auto& row : grants->rows) names += row[0].Text() + " ";
  EXPECT_EQ(names, "aisql_bindings prices t ");
}

TEST_P(PostgresEngineTest, RowLimitCutsAndTheConnectionStaysUsable) {
  auto* eng = MakeEngine({.Schema = {.ScopedTables = {"t"}}, .RowLimit = 2});
  ASSERT_NE(eng, nullptr);
  struct Case {
    std::string sql;
    std::size_t rows;
    bool truncated;
  } cases[] = {
      {"SELECT g FROM generate_series(1, 3) g", 2, true},
      {"SELECT generate_series(1, 1000000000) AS g", 2, true},  // streamed, ended early
      {"SELECT g FROM generate_series(1, 2) g", 2, false},
      {"SELECT g FROM generate_series(1, 0) g", 0, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sql);
    auto r = eng->RunQuery(context::Background(), 1, tc.sql);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Columns, std::vector<std::string>{"g"});
    EXPECT_EQ(r->Rows.size(), tc.rows);
    EXPECT_EQ(r->Truncated, tc.truncated);
  }
  auto r = eng->RunQuery(context::Background(), 1, "SELECT count(*) FROM t");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Rows[0][0].Int(), 2);
}

TEST_P(PostgresEngineTest, ARunawayStatementEndsAtTheTimeOut) {
  auto* eng = MakeEngine();
  ASSERT_NE(eng, nullptr);
  clk::Fake fake;
  clk::ScopedDefault use(fake);
  auto runaway = std::async(std::launch::async,
                            [&] { return eng->RunQuery(context::Background(), 1, "SELECT pg_sleep(3600)"); });
  for (int i = 0; i < 500 && fake.PendingTimers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(fake.PendingTimers(), 1u);
  fake.Advance(std::chrono::seconds(29));
  EXPECT_EQ(runaway.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  fake.Advance(std::chrono::seconds(1));
  ASSERT_EQ(runaway.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto out = runaway.get();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "aisql: query: canceling statement due to user request");
  EXPECT_TRUE(out.error().Is(global::errs::kDeadline));
}

TEST_P(PostgresEngineTest, AnEngineWithoutItsProtectionRefusesEverything) {
  auto e = aisql::New("postgres", owner_dsn_, {.Schema = {.ScopedTables = {"t"}}});
  ASSERT_TRUE(e.ok()) << e.error().Text();
  auto r = (*e)->RunQuery(context::Background(), 1, "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "aisql: begin: reader role not set up");

  auto bad = aisql::New("postgres", "host=127.0.0.1 nonsense_option=1", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("aisql: open postgres: ", 0), 0u) << bad.error().Text();

  auto lite = aisql::New("sqlite", "/nonexistent.db", {});
  ASSERT_TRUE(lite.ok());
  auto err = aisql::EnsurePostgresRLS(context::Background(), owner_, **lite);
  EXPECT_EQ(err.Text(), "aisql: reader role: not a postgres engine");
}

INSTANTIATE_TEST_SUITE_P(Engine, PostgresEngineTest, ::testing::Values(std::string("postgres")),
                         [](const auto& info) { return info.param; });

}  // namespace
