// The session cache: what it saves the store, that no change leaves a stale
// value behind, its bounds, and expiry on the clock through the manager.
#include "session/cached_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "codec/base64.hpp"
#include "global/logging.hpp"
#include "session/counting_store.hpp"
#include "session/log_store.hpp"
#include "session/session.hpp"
#include "support/temp_dir.hpp"
#include "web/test_client.hpp"

namespace {

using namespace std::chrono_literals;
using session_test::CountingStore;

const clk::TimePoint kStart = clk::FromUnix(1'700'000'000);

class CachedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }
  void TearDown() override {
    if (cache_) cache_->Close();
  }

  void Make(session::CacheLimits limits) {
    if (cache_) cache_->Close();
    dirs_.push_back(std::make_unique<testsupport::TempDir>());
    auto leveldb = session::OpenLogStoreDB(*dirs_.back() / "sessions", clock_);
    ASSERT_TRUE(leveldb.ok()) << leveldb.error().Text();
    counting_ = std::make_shared<CountingStore>(*leveldb);
    cache_ = std::make_shared<session::CachedStore>(counting_, limits);
  }

  /// A signed-in session as the manager writes it, through the cache.
  void SignIn(const std::string& sid, std::int64_t user, const std::string& token = "t") {
    cache_->Acquire(sid, 2h);
    ASSERT_FALSE(cache_->Set(sid, "userId", user, 2h, true));
    ASSERT_FALSE(cache_->Set(sid, "token", token, 2h, true));
  }

  std::map<std::string, json::Value> All(session::Store& s, const std::string& sid) {
    std::map<std::string, json::Value> out;
    EXPECT_FALSE(s.Visit(sid, [&](std::string_view k, const json::Value& v) { out[std::string(k)] = v; }));
    return out;
  }

  clk::Fake clock_{kStart};
  std::vector<std::unique_ptr<testsupport::TempDir>> dirs_;
  std::shared_ptr<CountingStore> counting_;
  std::shared_ptr<session::CachedStore> cache_;
};

TEST_F(CachedStoreTest, AWarmSessionIsAnsweredWithoutReadingOrWritingTheStore) {
  SignIn("a", 7, "t-7");
  counting_->ResetCounts();
  // The manager's first look loads the whole session: one read.
  EXPECT_EQ(cache_->Expiry("a"), kStart + 2h);
  EXPECT_EQ(counting_->reads, 1);

  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(cache_->Expiry("a"), kStart + 2h);
    EXPECT_EQ(cache_->Get("a", "userId"), json::Value(7));
    EXPECT_EQ(cache_->Get("a", "token"), json::Value("t-7"));
    json::Value out;
    EXPECT_TRUE(cache_->Decode("a", "2faPending", out).Is(session::kNoRows));
    EXPECT_EQ(cache_->Len("a"), 2);
    // Acquiring a session the cache holds only returns its expiry.
    EXPECT_EQ(cache_->Acquire("a", 5h), kStart + 2h);
  }
  EXPECT_EQ(All(*cache_, "a"), (std::map<std::string, json::Value>{{"token", "t-7"}, {"userId", 7}}));
  EXPECT_EQ(counting_->reads, 1);
  EXPECT_EQ(counting_->writes, 0);
  EXPECT_EQ(cache_->Sessions(), 1u);
}

TEST_F(CachedStoreTest, EveryChangeIsSeenByTheNextRead) {
  using Check = std::function<void(session::Store&, const std::string& sid)>;
  struct Case {
    std::string name;
    std::function<void(session::Store&, const std::string& sid)> change;
    Check want;  // what the store now holds, read through the cache
  };
  const std::vector<Case> cases = {
      {"set replaces a value", [](session::Store& s, const std::string& sid) { s.Set(sid, "userId", 8, 2h, true); },
       [](session::Store& s, const std::string& sid) { EXPECT_EQ(s.Get(sid, "userId"), json::Value(8)); }},
      {"set adds a value", [](session::Store& s, const std::string& sid) { s.Set(sid, "2faPending", true, 2h, false); },
       [](session::Store& s, const std::string& sid) {
         EXPECT_EQ(s.Get(sid, "2faPending"), json::Value(true));
         EXPECT_EQ(s.Len(sid), 3);
       }},
      {"delete", [](session::Store& s, const std::string& sid) { EXPECT_TRUE(s.Delete(sid, "token")); },
       [](session::Store& s, const std::string& sid) {
         EXPECT_FALSE(s.Get(sid, "token").has_value());
         EXPECT_EQ(s.Len(sid), 1);
       }},
      {"clear", [](session::Store& s, const std::string& sid) { EXPECT_FALSE(s.Clear(sid)); },
       [](session::Store& s, const std::string& sid) {
         EXPECT_EQ(s.Len(sid), 0);
         EXPECT_FALSE(s.Get(sid, "userId").has_value());
         EXPECT_TRUE(s.Expiry(sid).has_value());
       }},
      {"release", [](session::Store& s, const std::string& sid) { EXPECT_FALSE(s.Release(sid)); },
       [](session::Store& s, const std::string& sid) {
         EXPECT_FALSE(s.Expiry(sid).has_value());
         EXPECT_FALSE(s.Get(sid, "userId").has_value());
       }},
      {"new expiry", [](session::Store& s, const std::string& sid) { EXPECT_FALSE(s.OnUpdateExpiration(sid, 5h)); },
       [](session::Store& s, const std::string& sid) { EXPECT_EQ(s.Expiry(sid), kStart + 5h); }},
      {"purge of expired sessions",
       [this](session::Store& s, const std::string&) {
         clock_.Advance(2h);
         EXPECT_TRUE(s.ReleaseExpired(clock_.Now()).ok());
       },
       [](session::Store& s, const std::string& sid) {
         EXPECT_FALSE(s.Expiry(sid).has_value());
         EXPECT_FALSE(s.Get(sid, "userId").has_value());
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = "s" + std::to_string(n++);
    SignIn(sid, 7);
    ASSERT_TRUE(cache_->Expiry(sid).has_value());  // warm
    ASSERT_EQ(cache_->Get(sid, "userId"), json::Value(7));
    ASSERT_EQ(cache_->Sessions(), 1u);

    c.change(*cache_, sid);
    c.want(*cache_, sid);
    // Whatever else the store now says, the cache says too.
    session::Store& store = counting_->Inner();
    EXPECT_EQ(cache_->Expiry(sid), store.Expiry(sid));
    for (const char* key : {"userId", "token", "2faPending"}) EXPECT_EQ(cache_->Get(sid, key), store.Get(sid, key));
    EXPECT_EQ(cache_->Len(sid), store.Len(sid));
    EXPECT_EQ(All(*cache_, sid), All(store, sid));
    ASSERT_FALSE(cache_->Release(sid));
  }
}

TEST_F(CachedStoreTest, AChangeWhileTheSessionLoadsIsNotOverwrittenByTheLoad) {
  struct Case {
    std::string name;
    std::function<void(session::Store&)> change;
    std::optional<json::Value> want_user;
    bool want_session;
  };
  const std::vector<Case> cases = {
      {"a new value", [](session::Store& s) { s.Set("a", "userId", 2, 2h, true); }, json::Value(2), true},
      {"sign-out", [](session::Store& s) { s.Release("a"); }, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make({});
    SignIn("a", 1);
    // The load reads user 1, then the change lands before it returns.
    counting_->during_load = [&] { c.change(*cache_); };
    EXPECT_TRUE(cache_->Expiry("a").has_value());
    EXPECT_EQ(cache_->Sessions(), 0u);
    EXPECT_EQ(cache_->Get("a", "userId"), c.want_user);
    EXPECT_EQ(cache_->Expiry("a").has_value(), c.want_session);
  }
}

TEST_F(CachedStoreTest, KeepsAtMostItsSessionsDroppingTheLeastRecentlyUsed) {
  Make({.max_sessions = 2, .shards = 1});
  for (const char* sid : {"a", "b", "c"}) SignIn(sid, 1);
  cache_->Expiry("a");
  cache_->Expiry("b");
  cache_->Expiry("a");  // "b" is now the least recently used
  counting_->ResetCounts();
  cache_->Expiry("c");
  EXPECT_EQ(counting_->reads, 1);
  EXPECT_EQ(cache_->Sessions(), 2u);
  cache_->Expiry("a");
  cache_->Expiry("c");
  EXPECT_EQ(counting_->reads, 1);
  cache_->Expiry("b");  // evicted: read again
  EXPECT_EQ(counting_->reads, 2);
  EXPECT_EQ(cache_->Sessions(), 2u);
}

TEST_F(CachedStoreTest, KeepsWithinItsBytesAndNeverKeepsASessionLargerThanThem) {
  Make({.max_bytes = 8 * 1024, .shards = 1});
  for (int i = 0; i < 40; ++i) {
    const std::string sid = "s" + std::to_string(i);
    SignIn(sid, i, std::string(500, 'x'));
    ASSERT_TRUE(cache_->Expiry(sid).has_value());
    EXPECT_LE(cache_->Bytes(), 8u * 1024);
  }
  EXPECT_GE(cache_->Sessions(), 2u);
  EXPECT_LT(cache_->Sessions(), 40u);

  SignIn("big", 1, std::string(10 * 1024, 'x'));
  counting_->ResetCounts();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cache_->Get("big", "userId"), json::Value(1));
  EXPECT_EQ(cache_->Expiry("big"), kStart + 2h);
  EXPECT_EQ(cache_->Expiry("big"), kStart + 2h);
  EXPECT_EQ(counting_->reads, 5);
  EXPECT_LE(cache_->Bytes(), 8u * 1024);
}

TEST_F(CachedStoreTest, AClosedCacheServesNothingItHeld) {
  SignIn("a", 7);
  ASSERT_TRUE(cache_->Expiry("a").has_value());
  ASSERT_FALSE(cache_->Close());
  EXPECT_EQ(cache_->Sessions(), 0u);
  EXPECT_FALSE(cache_->Get("a", "userId").has_value());
  EXPECT_FALSE(cache_->Expiry("a").has_value());
  EXPECT_EQ(cache_->Sessions(), 0u);
  cache_.reset();
}

// Through the manager, as the server runs it: the session middleware, a
// route that reads the sign-in, one that signs out.
class CachedSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto leveldb = session::OpenLogStoreDB(dir_ / "sessions", clock_);
    ASSERT_TRUE(leveldb.ok()) << leveldb.error().Text();
    counting_ = std::make_shared<CountingStore>(*leveldb);
    session::SettingsAccess keys{
        .get = [](std::string_view name) {
          return codec::Base64Encode(std::string(name == "cookieHashKey" ? 64 : 32, 'k'), codec::kStdEncoding);
        },
        .set = nullptr,
    };
    store_ = session::EnableSessions(app_, counting_, keys,
                                     {.cookie_name = "c",
                                      .lifetime_hours = 24,
                                      .clock = &clock_,
                                      .executor = &still_executor_,
                                      .cache = session::CacheLimits{}});
    app_.Get("/signin/:uid", [](web::Ctx& c) {
      auto s = session::Start(c);
      s->SetImmutable(session::kUserID, std::stoull(std::string(c.Param("uid"))));
      s->SetImmutable(session::kToken, "token");
      c.SendString("ok");
    });
    app_.Get("/me", [](web::Ctx& c) {
      auto s = session::Start(c);
      // What the token check, the access check and a handler read.
      c.SendString(s->GetString(session::kToken) + " " + std::to_string(session::GetUserID(c)) + " " +
                   std::to_string(session::GetUserID(c)));
    });
    app_.Get("/signout", [](web::Ctx& c) {
      session::Destroy(c);
      c.SendString("bye");
    });
    app_.Get("/sid", [](web::Ctx& c) { c.SendString(session::Start(c)->ID()); });
  }
  void TearDown() override {
    session::SetDefaultManager(nullptr);
    store_->Close();
  }

  clk::Fake clock_{kStart};
  clk::Fake still_clock_{kStart};
  concurrency::Executor still_executor_{still_clock_};
  testsupport::TempDir dir_;
  std::shared_ptr<CountingStore> counting_;
  session::StorePtr store_;
  web::App app_{{.io_threads = 1, .worker_threads = 1}};
  web::TestClient client_{app_};
};

TEST_F(CachedSessions, SignedInRequestsThatOnlyReadNeitherReadNorWriteTheStoreOnceWarm) {
  ASSERT_EQ(client_.Get("/signin/42").body, "ok");
  counting_->ResetCounts();
  for (int i = 0; i < 50; ++i) {
    auto res = client_.Get("/me");
    ASSERT_EQ(res.body, "token 42 42");
    // No expiry refresh, no new cookie.
    EXPECT_TRUE(res.Headers("Set-Cookie").empty());
  }
  EXPECT_EQ(counting_->reads, 1);
  EXPECT_EQ(counting_->writes, 0);

  // Anonymous requests read a fresh identifier nobody can have stored
  // under: nothing reaches the store at all.
  counting_->ResetCounts();
  for (int i = 0; i < 20; ++i) {
    web::TestClient anonymous(app_);
    EXPECT_EQ(anonymous.Get("/me").body, " 0 0");
  }
  EXPECT_EQ(counting_->reads, 0);
  EXPECT_EQ(counting_->writes, 0);
}

TEST_F(CachedSessions, SignOutAndExpiryEndTheCachedSession) {
  ASSERT_EQ(client_.Get("/signin/42").body, "ok");
  const std::string cookie = client_.Cookie("c");
  ASSERT_EQ(client_.Get("/me").body, "token 42 42");
  client_.Get("/signout");
  EXPECT_EQ(client_.Get("/me").body, " 0 0");
  web::TestClient replay(app_);
  replay.SetCookie("c", cookie);
  EXPECT_EQ(replay.Get("/me").body, " 0 0");

  // A session lives twice the 24-hour lifetime on the clock, cached or not.
  web::TestClient ann(app_);
  ASSERT_EQ(ann.Get("/signin/7").body, "ok");
  const std::string sid = ann.Get("/sid").body;
  ASSERT_EQ(ann.Get("/me").body, "token 7 7");
  clock_.Advance(48h - 1s);
  EXPECT_EQ(ann.Get("/me").body, "token 7 7");
  clock_.Advance(1s);
  EXPECT_EQ(ann.Get("/me").body, " 0 0");
  // The request that found it expired removed it from the store too.
  EXPECT_FALSE(counting_->Inner().Expiry(sid).has_value());
  EXPECT_EQ(counting_->Inner().Len(sid), 0);
}

}  // namespace
