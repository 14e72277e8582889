// The DuckDB layer on real in-memory and file databases.
#include "duck/duck.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "concurrency/cpus.hpp"
#include "support/temp_dir.hpp"

namespace {

using duck::ColumnType;
using duck::Micros;

std::shared_ptr<duck::Database> Memory() {
  auto db = duck::Database::Open("");
  EXPECT_TRUE(db.ok()) << db.error().Text();
  return *db;
}

TEST(QuoteLiteral, DoublesQuotesAndRoundTripsThroughTheParser) {
  struct Case {
    std::string in, quoted;
  };
  const Case cases[] = {
      {"", "''"},
      {"BTC", "'BTC'"},
      {"it's", "'it''s'"},
      {"x'); DROP TABLE candles; --", "'x''); DROP TABLE candles; --'"},
      {"''", "''''''"},
      {"back\\slash", "'back\\slash'"},
  };
  auto db = Memory();
  auto conn = db->Acquire();
  ASSERT_TRUE(conn.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto q = duck::QuoteLiteral(c.in);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(*q, c.quoted);
    auto rows = conn->Query("SELECT " + *q);
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Text(0), c.in);
  }
  auto nul = duck::QuoteLiteral(std::string("a\0b", 3));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().Text(), "text holds a NUL byte");
}

TEST(Rows, ReadsEveryTypeAcrossChunksWithNulls) {
  auto db = Memory();
  auto conn = db->Acquire();
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->Exec("CREATE TABLE t (k BIGINT, s TEXT, ts TIMESTAMPTZ, d DOUBLE)"));
  // More rows than one chunk holds, every seventh with NULLs.
  ASSERT_FALSE(conn->Exec(
      "INSERT INTO t SELECT i, CASE WHEN i % 7 = 0 THEN NULL ELSE 'v' || i END, "
      "CASE WHEN i % 7 = 0 THEN NULL ELSE to_timestamp(1700000000 + i) END, i / 4 FROM range(5000) r(i)"));
  auto rows = conn->Query("SELECT k, s, ts, d FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  std::int64_t n = 0;
  while (rows->Next()) {
    ASSERT_EQ(rows->Int64(0), n);
    if (n % 7 == 0) {
      EXPECT_TRUE(rows->IsNull(1));
      EXPECT_EQ(rows->Text(1), "");
      EXPECT_FALSE(rows->Instant(2).has_value());
    } else {
      EXPECT_EQ(rows->Text(1), "v" + std::to_string(n));
      // TIMESTAMPTZ comes out of the chunk exactly (the C API's
      // duckdb_value_varchar has no text for it).
      ASSERT_TRUE(rows->Instant(2).has_value());
      EXPECT_EQ(rows->Instant(2)->us, (1'700'000'000 + n) * 1'000'000);
    }
    EXPECT_DOUBLE_EQ(rows->Double(3), static_cast<double>(n) / 4);
    ++n;
  }
  EXPECT_EQ(n, 5000);
}

TEST(Query, BindsParametersAsValuesNeverAsText) {
  auto db = Memory();
  auto conn = db->Acquire();
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->Exec("CREATE TABLE t (s TEXT, ts TIMESTAMPTZ)"));
  const std::string evil = "x'); DROP TABLE t; --";
  auto n = conn->ExecParams("INSERT INTO t VALUES (?, ?)", {duck::Text(evil), Micros::FromUnix(1'704'067'200)});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  auto rows = conn->Query("SELECT s, CAST(epoch(ts) AS BIGINT) FROM t WHERE ts >= ? AND s = ?",
                          {Micros::FromUnix(1'704'067'200), duck::Text(evil)});
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Text(0), evil);
  EXPECT_EQ(rows->Int64(1), 1'704'067'200);
  EXPECT_FALSE(rows->Next());
  auto bad = conn->Query("SELECT * FROM missing_table");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("missing_table"), std::string::npos) << bad.error().Text();
}

TEST(Connection, IsUTCWhateverTheProcessZone) {
  testsupport::TempDir dir;
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  auto db = duck::Database::Open(dir / "tz.duckdb");
  ASSERT_TRUE(db.ok());
  auto conn = (*db)->Acquire();
  ASSERT_TRUE(conn.ok());
  auto rows = conn->Query("SELECT CAST(to_timestamp(1704067200) AS VARCHAR), current_setting('TimeZone')");
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Text(0), "2024-01-01 00:00:00+00");
  EXPECT_EQ(rows->Text(1), "UTC");
}

TEST(Appender, WritesChunksAndRefusesBadText) {
  auto db = Memory();
  auto conn = db->Acquire();
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->Exec("CREATE TABLE t (k BIGINT PRIMARY KEY, s TEXT, ts TIMESTAMPTZ, d DOUBLE)"));
  auto app = conn->Append("t", {ColumnType::kBigint, ColumnType::kVarchar, ColumnType::kTimestampTz,
                                ColumnType::kDouble});
  ASSERT_TRUE(app.ok()) << app.error().Text();
  std::string long_text(100, 'z');  // not inlined in DuckDB's string
  for (std::int64_t i = 0; i < 4100; ++i) {
    std::string s = i % 2 == 0 ? "s" + std::to_string(i) : long_text;
    ASSERT_FALSE(app->Row({i, duck::Text(s), i % 3 == 0 ? duck::Param(nullptr) : duck::Param(Micros{i}), 0.5 * i}));
  }
  EXPECT_EQ(app->Row({std::int64_t{1}, duck::Text("\xff\xfe"), Micros{0}, 1.0}).Text(),
            "duckdb: text is not valid UTF-8");
  EXPECT_TRUE(app->Row({duck::Text("wrong"), duck::Text("x"), Micros{0}, 1.0}));
  ASSERT_FALSE(app->Close());
  auto rows = conn->Query(
      "SELECT count(*), count(ts), sum(length(s)), max(d), min(k), max(k) FROM t");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Int64(0), 4100);
  EXPECT_EQ(rows->Int64(1), 4100 - 1367);
  EXPECT_DOUBLE_EQ(rows->Double(3), 0.5 * 4099);
  EXPECT_EQ(rows->Int64(5), 4099);

  // A key the table holds already fails the appender.
  auto again = conn->Append("t", {ColumnType::kBigint, ColumnType::kVarchar, ColumnType::kTimestampTz,
                                  ColumnType::kDouble});
  ASSERT_TRUE(again.ok());
  ASSERT_FALSE(again->Row({std::int64_t{5}, duck::Text("dup"), Micros{0}, 1.0}));
  EXPECT_TRUE(again->Close());
}

TEST(UpsertThroughStaging, ReplacesAndInsertsInOneStatement) {
  auto db = Memory();
  auto conn = db->Acquire();
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE(conn->Exec("CREATE TABLE t (k BIGINT PRIMARY KEY, s TEXT)"));
  ASSERT_FALSE(conn->Exec("INSERT INTO t VALUES (1, 'old1'), (2, 'old2')"));
  const std::vector<ColumnType> types = {ColumnType::kBigint, ColumnType::kVarchar};
  for (int round = 0; round < 2; ++round) {  // the staging table is reused empty
    SCOPED_TRACE(round);
    auto err = duck::UpsertThroughStaging(*conn, "t", "t_stage", types, [&](duck::Appender& a) -> global::Error {
      if (auto e = a.Row({std::int64_t{2}, duck::Text("new2." + std::to_string(round))})) return e;
      return a.Row({std::int64_t{3 + round}, duck::Text("new")});
    });
    ASSERT_FALSE(err) << err.Text();
  }
  auto rows = conn->Query("SELECT k, s FROM t ORDER BY k");
  ASSERT_TRUE(rows.ok());
  std::vector<std::pair<std::int64_t, std::string>> got;
  while (rows->Next()) got.emplace_back(rows->Int64(0), rows->Text(1));
  std::vector<std::pair<std::int64_t, std::string>> want = {{1, "old1"}, {2, "new2.1"}, {3, "new"}, {4, "new"}};
  EXPECT_EQ(got, want);
}

TEST(Transactions, RollbackAndAConnectionEndingInsideOne) {
  testsupport::TempDir dir;
  auto opened = duck::Database::Open(dir / "tx.duckdb");
  ASSERT_TRUE(opened.ok());
  auto db = *opened;
  ASSERT_FALSE(db->Exec("CREATE TABLE t (k BIGINT)"));
  {
    auto c = db->Acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c->Begin());
    ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (1)"));
    c->Rollback();
    ASSERT_FALSE(c->Begin());
    ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (2)"));
    // Ends without commit: rolled back before it is pooled again.
  }
  {
    auto c = db->Acquire();
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c->Begin()) << "the pooled connection is no longer inside a transaction";
    ASSERT_FALSE(c->Exec("INSERT INTO t VALUES (3)"));
    ASSERT_FALSE(c->Commit());
  }
  auto c = db->Acquire();
  auto rows = c->Query("SELECT list(k ORDER BY k)::VARCHAR FROM t");
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Text(0), "[3]");
}

TEST(Interrupt, ContextEndStopsARunningStatement) {
  auto db = Memory();
  auto conn = db->Acquire();
  ASSERT_TRUE(conn.ok());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  // Runs for minutes unless interrupted.
  auto err = conn->Exec("SELECT count(*) FROM range(1000000000000) a(i) WHERE i % 7 = 3", &ctx);
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(global::errs::kCanceled)) << err.Text();
  EXPECT_EQ(err.Text(), "duckdb: statement interrupted: context canceled");
  // The connection still works.
  EXPECT_FALSE(conn->Exec("SELECT 1"));
  // A context that is already done runs nothing.
  EXPECT_TRUE(conn->Query("CREATE TABLE never (k BIGINT)", {}, &ctx).error().Is(global::errs::kCanceled));
  EXPECT_TRUE(conn->Exec("SELECT * FROM never")) << "the statement ran";
}

TEST(Ready, KeepsTheErrorAndHonoursTheWaitersContext) {
  duck::Ready ok;
  std::promise<void> go;
  auto gate = go.get_future().share();
  duck::Ready failing;
  failing.Start([gate] {
    gate.wait();
    return global::Error::New("failed to open duckdb: boom");
  });
  EXPECT_FALSE(failing.IsReady());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  EXPECT_TRUE(failing.Wait(ctx).Is(global::errs::kCanceled));
  go.set_value();
  EXPECT_EQ(failing.Wait().Text(), "failed to open duckdb: boom");
  EXPECT_TRUE(failing.IsReady());
  EXPECT_EQ(failing.Wait(ctx).Text(), "failed to open duckdb: boom");
  ok.Start([] { return global::Error(); });
  EXPECT_FALSE(ok.Wait(context::Background()));
}

// Threads of this process (each is a directory of /proc/self/task).
std::size_t ProcessThreads() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

// A database starts its worker threads with its first query, not at open
// nor for schema statements: one fewer than its thread count (the caller's
// thread is the last), and by default no more than the CPUs the process may
// use, at most four. The cases keep their databases open to the end, since
// a joined thread can still be listed for a moment after its join.
void CheckWorkerThreads() {
  struct Case {
    std::size_t asked;
    std::size_t want;
  };
  const Case cases[] = {
      {0, std::min(concurrency::UsableCPUs(), duck::kDefaultMaxThreads)},
      {1, 1},
      {3, 3},
  };
  std::vector<std::shared_ptr<duck::Database>> open;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const std::size_t before = ProcessThreads();
    auto db = duck::Database::Open("", {.threads = c.asked});
    ASSERT_TRUE(db.ok()) << db.error().Text();
    open.push_back(*db);
    ASSERT_FALSE((*db)->Exec("CREATE TABLE t (a INTEGER)"));
    EXPECT_EQ(ProcessThreads(), before) << "workers started before any query";
    auto conn = (*db)->Acquire();
    ASSERT_TRUE(conn.ok());
    auto rows = conn->Query("SELECT current_setting('threads')");
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(rows->Text(0), std::to_string(c.want));
    EXPECT_EQ(ProcessThreads() - before, c.want - 1);
  }
}

// In a process of its own, so that threads other tests of this program
// ended just before cannot be counted.
TEST(DatabaseDeathTest, StartsTheWorkerThreadsItIsGivenAtTheFirstQuery) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CheckWorkerThreads();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Database, OpenFailureCarriesDuckDBsMessage) {
  testsupport::TempDir dir;
  auto db = duck::Database::Open(dir / "missing/dir/x.duckdb");
  ASSERT_FALSE(db.ok());
  // DuckDB's own words, with the path it could not open.
  const std::string path = dir / "missing/dir/x.duckdb";
  EXPECT_EQ(db.error().Text(), "IO Error: Cannot open file \"" + path + "\": No such file or directory");
}

}  // namespace
