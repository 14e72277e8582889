#include "sqlitesession/sqlitesession.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <thread>
#include <vector>
#include <unistd.h>

#include "global/logging.hpp"
#include "session/session.hpp"
#include "session/store_contract.hpp"
#include "web/test_client.hpp"
#include "support/held_write_lock.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

struct SQLiteFactory {
  static session::StorePtr Make(const clk::Clock& clock, const std::string& dir) {
    auto conn = sqlitesession::OpenFile(dir + "/session.db");
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    if (!conn.ok()) return nullptr;
    auto s = sqlitesession::New(*conn, clock);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? *s : nullptr;
  }
};

struct CachedSQLiteFactory {
  static session::StorePtr Make(const clk::Clock& clock, const std::string& dir) {
    auto inner = SQLiteFactory::Make(clock, dir);
    return inner ? std::make_shared<session::CachedStore>(inner) : nullptr;
  }
};

}  // namespace

namespace session_test {
INSTANTIATE_TYPED_TEST_SUITE_P(SQLite, StoreContract, SQLiteFactory);
INSTANTIATE_TYPED_TEST_SUITE_P(CachedSQLite, StoreContract, CachedSQLiteFactory);
}  // namespace session_test

namespace {

class SQLiteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "session.db";
    auto conn = sqlitesession::OpenFile(path_);
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    conn_ = *conn;
    auto s = sqlitesession::New(conn_, clock_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    store_ = *s;
  }
  void TearDown() override {
    session::SetDefaultManager(nullptr);
    if (store_) store_->Close();
  }

  db::Rows Rows(const std::string& sql, const db::Args& args = {}) {
    auto r = conn_.Query(sql, args);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : db::Rows{};
  }

  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  testsupport::TempDir dir_;
  std::string path_;
  db::DB conn_;
  std::shared_ptr<sqlitesession::Database> store_;
};

TEST_F(SQLiteStore, OpensTheFileInWalModeWithTheSessionsTable) {
  EXPECT_EQ(Rows("PRAGMA journal_mode").rows[0][0].Text(), "wal");
  {
    // A write waits for another connection's write lock to go.
    testsupport::HeldWriteLock lock;
    ASSERT_FALSE(lock.Open(path_));
    ASSERT_FALSE(lock.Hold());
    std::thread let_go([&] {
      std::this_thread::sleep_for(300ms);
      lock.Release();
    });
    auto wrote = conn_.Exec("CREATE TABLE busy_probe (x INTEGER)");
    let_go.join();
    EXPECT_TRUE(wrote.ok()) << wrote.error().Text();
  }
  auto sql = Rows("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'sessions'");
  ASSERT_EQ(sql.size(), 1u);
  EXPECT_EQ(sql.rows[0][0].Text(),
            "CREATE TABLE sessions (sid TEXT, key TEXT, value BLOB, expires INTEGER, PRIMARY KEY (sid, key))");
}

TEST_F(SQLiteStore, RowsHoldJsonValuesAndOneInfoRowWithTheExpiry) {
  EXPECT_EQ(store_->Acquire("s1", 2h), clk::TimePoint{});
  EXPECT_EQ(store_->Acquire("s1", 2h), clk::FromUnix(1'700'000'000 + 7200));
  clock_.Advance(10min);
  ASSERT_FALSE(store_->Set("s1", "userId", 42, 1h, true));
  ASSERT_FALSE(store_->Set("s1", "deviceId", "d\"1", 1h, true));
  ASSERT_FALSE(store_->Set("s1", "2faPending", true, 1h, false));
  ASSERT_FALSE(store_->Set("s1", "2faPending", false, 1h, false));

  auto rows = Rows("SELECT key, CAST(value AS TEXT), expires, typeof(value) FROM sessions WHERE sid = ? ORDER BY key",
                   {"s1"});
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    std::string key, value;
    std::int64_t expires;
  };
  const Want want[] = {
      {"2faPending", "false", 1'700'000'000 + 600 + 3600},
      {"__session_info__", "", 1'700'000'000 + 7200},
      {"deviceId", "\"d\\\"1\"", 1'700'000'000 + 600 + 3600},
      {"userId", "42", 1'700'000'000 + 600 + 3600},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(rows.rows[i][0].Text(), want[i].key);
    EXPECT_EQ(rows.rows[i][1].Text(), want[i].value);
    EXPECT_EQ(rows.rows[i][2].Int(), want[i].expires);
    EXPECT_EQ(rows.rows[i][3].Text(), "blob");
  }
}

TEST_F(SQLiteStore, TableOfEarlierRunIsUsedUnchanged) {
  store_->Acquire("kept", 1h);
  store_->Set("kept", "userId", 5, 1h, true);
  store_->Close();
  auto conn = sqlitesession::OpenFile(path_);
  ASSERT_TRUE(conn.ok());
  auto again = sqlitesession::New(*conn, clock_);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(*(*again)->Get("kept", "userId"), json::Value(5));
  (*again)->Close();
}

TEST_F(SQLiteStore, FailedStatementsAreLoggedUnlessQuiet) {
  ASSERT_TRUE(conn_.Exec("DROP TABLE sessions").ok());
  {
    logging::Capture cap;
    store_->SetLogger(session::StoreLog(logging::Logger(), false));
    EXPECT_TRUE(store_->Set("s", "k", 1, 1h, false));
    EXPECT_TRUE(store_->Release("s"));
    EXPECT_FALSE(store_->Delete("s", "k"));
    EXPECT_EQ(store_->Len("s"), 0);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 3u);  // Len is not logged
    for (const auto& l : lines) {
      EXPECT_EQ(l.level, logging::Level::kError);
      EXPECT_NE(l.message.find("no such table: sessions"), std::string::npos) << l.message;
    }
  }
  logging::Capture cap;
  store_->SetLogger(session::StoreLog(logging::Logger(), true));
  EXPECT_TRUE(store_->Set("s", "k", 1, 1h, false));
  EXPECT_TRUE(cap.Lines().empty());
}

TEST_F(SQLiteStore, ReleaseExpiredAlsoDropsValuesLeftWithoutSession) {
  store_->Acquire("gone", 1h);
  store_->Set("gone", "userId", 1, 1h, true);
  // Rows of a session whose info row is missing (a crash between statements).
  ASSERT_TRUE(conn_.Exec("INSERT INTO sessions (sid, key, value, expires) VALUES ('orphan', 'k', '1', 0)").ok());
  store_->Acquire("live", 3h);
  clock_.Advance(2h);
  auto n = store_->ReleaseExpired(clock_.Now());
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(*n, 1);
  auto left = Rows("SELECT DISTINCT sid FROM sessions");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left.rows[0][0].Text(), "live");
}

TEST_F(SQLiteStore, ConcurrentRequestsKeepEverySessionWhole) {
  constexpr int kThreads = 8, kValues = 40;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      std::string sid = "s" + std::to_string(t);
      store_->Acquire(sid, 1h);
      for (int i = 0; i < kValues; ++i) {
        EXPECT_FALSE(store_->Set(sid, "k" + std::to_string(i), i, 1h, false));
        EXPECT_EQ(*store_->Get(sid, "k" + std::to_string(i)), json::Value(i));
        store_->Len(sid);
      }
    });
  }
  threads.clear();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(store_->Len("s" + std::to_string(t)), kValues);
}

// The whole road: cookie sessions on this store, a sign-in, expiry on the
// fake clock and the periodic purge that empties the file.
TEST_F(SQLiteStore, ExpiredSessionsAreRemovedByThePurgeOnTheClock) {
  concurrency::Executor executor(clock_);
  web::App app({.io_threads = 1, .worker_threads = 1});
  session::SettingsAccess keys{.get = [](std::string_view) { return std::string(); },
                               .set = [](std::string_view, std::string) { return global::Error{}; }};
  {
    logging::Capture quiet_key_warnings;
    session::EnableSessions(app, store_, keys,
                            {.cookie_name = "sid", .lifetime_hours = 1, .clock = &clock_, .executor = &executor});
  }
  app.Get("/in", [](web::Ctx& c) {
    session::Start(c)->SetImmutable(session::kUserID, 11);
    c.SendString("ok");
  });
  app.Get("/me", [](web::Ctx& c) { c.SendString(std::to_string(session::GetUserID(c))); });
  web::TestClient client(app);
  client.Get("/in");
  EXPECT_EQ(client.Get("/me").body, "11");
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM sessions").rows[0][0].Int(), 2);

  clock_.Advance(110min);
  executor.WaitIdle();
  EXPECT_EQ(client.Get("/me").body, "11");
  clock_.Advance(10min);  // two hours: the session's end, and a purge run
  executor.WaitIdle();
  EXPECT_EQ(Rows("SELECT COUNT(*) FROM sessions").rows[0][0].Int(), 0);
  EXPECT_EQ(client.Get("/me").body, "0");
  session::SetDefaultManager(nullptr);
}

// Through the cache the server puts in front of the file, a signed-in
// browser's requests read the file once and write nothing; without it every
// request reads it.
TEST_F(SQLiteStore, BehindTheCacheSignedInRequestsReadTheFileOnce) {
  auto counters = std::make_shared<db::OpCounters>();
  store_->Service().AddCounters(counters);
  session::SettingsAccess keys{.get = [](std::string_view) { return std::string(); },
                               .set = [](std::string_view, std::string) { return global::Error{}; }};
  struct Case {
    const char* name;
    std::optional<session::CacheLimits> cache;
  };
  const Case cases[] = {{"direct", std::nullopt}, {"cached", session::CacheLimits{}}};
  std::map<std::string, std::int64_t> reads, writes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::App app({.io_threads = 1, .worker_threads = 1});
    session::StorePtr used;
    {
      logging::Capture quiet_key_warnings;
      // Not closed at the end: the cache would close the file under the
      // next case.
      used = session::EnableSessions(app, store_, keys, {.cookie_name = "sid", .clock = &clock_, .cache = c.cache});
    }
    app.Get("/in", [](web::Ctx& c) {
      session::Start(c)->SetImmutable(session::kUserID, 11);
      session::Start(c)->SetImmutable(session::kToken, "t");
      c.SendString("ok");
    });
    app.Get("/me", [](web::Ctx& c) {
      c.SendString(session::Start(c)->GetString(session::kToken) + std::to_string(session::GetUserID(c)));
    });
    web::TestClient client(app);
    ASSERT_EQ(client.Get("/in").body, "ok");
    const std::int64_t r0 = counters->reads, w0 = counters->writes;
    for (int i = 0; i < 30; ++i) ASSERT_EQ(client.Get("/me").body, "t11");
    reads[c.name] = counters->reads - r0;
    writes[c.name] = counters->writes - w0;
    session::SetDefaultManager(nullptr);
  }
  EXPECT_GE(reads["direct"], 30);
  EXPECT_EQ(reads["cached"], 1);
  EXPECT_EQ(writes["direct"], 0);
  EXPECT_EQ(writes["cached"], 0);
}

}  // namespace
