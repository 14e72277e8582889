#include "session/session.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <unistd.h>

#include "codec/base64.hpp"
#include "codec/uuid.hpp"
#include "global/logging.hpp"
#include "session/log_store.hpp"
#include "session/secure_cookie.hpp"
#include "session/store_contract.hpp"
#include "web/test_client.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kCookie = "brimel-local-test";

struct LevelDBFactory {
  static session::StorePtr Make(const clk::Clock& clock, const std::string& dir) {
    auto s = session::OpenLogStoreDB(dir + "/sessions", clock);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? *s : nullptr;
  }
};

// The same store behind the cache: what the manager sees must not change.
struct CachedLevelDBFactory {
  static session::StorePtr Make(const clk::Clock& clock, const std::string& dir) {
    auto inner = LevelDBFactory::Make(clock, dir);
    return inner ? std::make_shared<session::CachedStore>(inner, session::CacheLimits{.shards = 2}) : nullptr;
  }
};

}  // namespace

namespace session_test {
INSTANTIATE_TYPED_TEST_SUITE_P(LevelDB, StoreContract, LevelDBFactory);
INSTANTIATE_TYPED_TEST_SUITE_P(CachedLevelDB, StoreContract, CachedLevelDBFactory);
}  // namespace session_test

namespace {

// Settings kept in a map, as the settings store would keep them.
struct MapSettings {
  std::map<std::string, std::string, std::less<>> values;
  session::SettingsAccess Access() {
    return {
        .get = [this](std::string_view n) {
          auto it = values.find(n);
          return it == values.end() ? std::string() : it->second;
        },
        .set = [this](std::string_view n, std::string v) {
          values[std::string(n)] = std::move(v);
          return global::Error{};
        },
    };
  }
};

// A server with the session middleware and a few routes over the LevelDB
// store, on a fake clock; with the parameter, the manager reads through a
// CachedStore, and the tests reach the store through that cache as the
// server does.
class SessionServer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto store = session::OpenLogStoreDB(dir_ / "sessions", clock_);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    // The periodic purge has tests of its own; here it runs on a clock that
    // never moves, so that it cannot race the requests.
    store_ = session::EnableSessions(app_, *store, settings_.Access(),
                                     {.cookie_name = std::string(kCookie),
                                      .lifetime_hours = 24,
                                      .clock = &clock_,
                                      .executor = &still_executor_,
                                      .cache = GetParam() ? std::optional(session::CacheLimits{}) : std::nullopt});
    app_.Get("/signin/:uid", [](web::Ctx& c) {
      auto s = session::Start(c);
      s->SetImmutable(session::kUserID, std::stoull(std::string(c.Param("uid"))));
      s->SetImmutable(session::kDeviceID, *codec::NewUUIDv4());
      c.SendString("ok");
    });
    app_.Get("/me", [](web::Ctx& c) {
      c.SendString(std::to_string(session::GetUserID(c)) + " " + session::GetDeviceID(c));
    });
    app_.Get("/sid", [](web::Ctx& c) { c.SendString(session::Start(c)->ID()); });
    app_.Get("/signout", [](web::Ctx& c) {
      session::Destroy(c);
      c.SendString("bye");
    });
    app_.Get("/signout-and-start", [](web::Ctx& c) {
      std::string before = session::Start(c)->ID();
      session::Destroy(c);
      auto after = session::Start(c);
      after->Set("seen", true);
      c.SendString(before + " " + after->ID() + " " + std::to_string(session::GetUserID(c)));
    });
  }
  void TearDown() override {
    session::SetDefaultManager(nullptr);
    store_->Close();
  }

  std::string Sid() { return client_.Get("/sid").body; }

  /// How many sessions the store holds (a purge far in the future counts
  /// them; it removes them too).
  std::int64_t CountAndDropSessions() {
    auto n = store_->ReleaseExpired(clk::TimePoint::max());
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : -1;
  }

  clk::Fake clock_{clk::FromUnix(1'700'000'000)};
  clk::Fake still_clock_{clk::FromUnix(1'700'000'000)};
  concurrency::Executor still_executor_{still_clock_};
  testsupport::TempDir dir_;
  MapSettings settings_;
  session::StorePtr store_;
  web::App app_{{.io_threads = 1, .worker_threads = 1}};
  web::TestClient client_{app_};
};

TEST_P(SessionServer, FirstStoredValueGetsHostOnlyHttpOnlyCookieLivingTwiceTheLifetime) {
  // An anonymous request gets its session's cookie at once, though
  // nothing is stored yet.
  auto anonymous = client_.Get("/me");
  EXPECT_EQ(anonymous.body, "0 ");
  EXPECT_EQ(anonymous.Headers("Set-Cookie").size(), 1u);

  auto res = client_.Get("/signin/42");
  auto cookies = res.Headers("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string& sc = cookies[0];
  EXPECT_EQ(sc.rfind(std::string(kCookie) + "=", 0), 0u) << sc;
  EXPECT_NE(sc.find("Path=/"), std::string::npos) << sc;
  EXPECT_NE(sc.find("HttpOnly"), std::string::npos) << sc;
  EXPECT_NE(sc.find("Max-Age=172800"), std::string::npos) << sc;  // 2 x 24 hours
  EXPECT_NE(sc.find("Expires=Thu, 16 Nov 2023 22:13:20 GMT"), std::string::npos) << sc;
  EXPECT_EQ(sc.find("Domain"), std::string::npos) << sc;
  EXPECT_EQ(sc.find("Secure"), std::string::npos) << sc;

  // A request that already has a valid session gets no new cookie, also
  // when it stores values.
  EXPECT_TRUE(client_.Get("/me").Headers("Set-Cookie").empty());
  EXPECT_TRUE(client_.Get("/signin/43").Headers("Set-Cookie").empty());
}

TEST_P(SessionServer, CookieIsSecureOnlyOverTls) {
  auto res = client_.Do({.target = "/signin/1", .tls = true});
  auto cookies = res.Headers("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_NE(cookies[0].find("Secure"), std::string::npos);
}

TEST_P(SessionServer, CookieValueHidesTheSessionIdentifier) {
  client_.Get("/signin/3");
  std::string sid = Sid();
  ASSERT_TRUE(codec::IsUUID(sid)) << sid;
  std::string cookie = client_.Cookie(kCookie);
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(cookie.find(sid), std::string::npos);
  auto raw = codec::Base64Decode(cookie, codec::kRawURLEncoding);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->find(sid), std::string::npos);
}

TEST_P(SessionServer, SignedInValuesPersistAcrossRequestsAndStayPerBrowser) {
  ASSERT_EQ(client_.Get("/signin/42").body, "ok");
  std::string me = client_.Get("/me").body;
  ASSERT_EQ(me.substr(0, 3), "42 ");
  EXPECT_TRUE(codec::IsUUID(me.substr(3))) << me;
  EXPECT_EQ(client_.Get("/me").body, me);

  web::TestClient other(app_);
  EXPECT_EQ(other.Get("/me").body, "0 ");
}

TEST_P(SessionServer, DestroyRemovesValuesAndCookie) {
  client_.Get("/signin/7");
  std::string old_cookie = client_.Cookie(kCookie);
  std::string old_sid = Sid();
  auto res = client_.Get("/signout");
  auto cookies = res.Headers("Set-Cookie");
  ASSERT_FALSE(cookies.empty());
  EXPECT_NE(cookies.back().find("Max-Age=0"), std::string::npos) << cookies.back();
  EXPECT_EQ(store_->Len(old_sid), 0);
  EXPECT_EQ(store_->Acquire(old_sid, 1h), clk::TimePoint{});
  store_->Release(old_sid);

  EXPECT_EQ(client_.Get("/me").body, "0 ");
  // Replaying the old cookie finds nothing of the destroyed sign-in.
  web::TestClient replay(app_);
  replay.SetCookie(std::string(kCookie), old_cookie);
  EXPECT_EQ(replay.Get("/me").body, "0 ");
}

TEST_P(SessionServer, StartAfterDestroyInTheSameRequestMakesNewSession) {
  client_.Get("/signin/7");
  auto res = client_.Get("/signout-and-start");
  auto parts = res.body;
  auto sp1 = parts.find(' ');
  auto sp2 = parts.find(' ', sp1 + 1);
  std::string before = parts.substr(0, sp1), after = parts.substr(sp1 + 1, sp2 - sp1 - 1);
  EXPECT_NE(before, after);
  EXPECT_EQ(parts.substr(sp2 + 1), "0");
  // The jar now holds the new session's cookie.
  EXPECT_EQ(Sid(), after);
}

TEST_P(SessionServer, TamperedOrForeignCookieGetsFreshSession) {
  client_.Get("/signin/5");
  std::string good = client_.Cookie(kCookie);
  std::string sid = Sid();

  std::string bad = good;
  bad[bad.size() / 2] = bad[bad.size() / 2] == 'A' ? 'B' : 'A';
  web::TestClient tampered(app_);
  tampered.SetCookie(std::string(kCookie), bad);
  auto res = tampered.Get("/me");
  EXPECT_EQ(res.body, "0 ");
  // A fresh anonymous session with a cookie of its own.
  EXPECT_EQ(res.Headers("Set-Cookie").size(), 1u);
  // Storing a value gives the browser a session of its own.
  EXPECT_EQ(tampered.Get("/signin/6").Headers("Set-Cookie").size(), 1u);
  EXPECT_NE(tampered.Get("/sid").body, sid);

  // A cookie made under other keys is refused the same way.
  session::SecureCookie foreign(std::string(64, 'h'), std::string(32, 'b'), clock_);
  web::TestClient forged(app_);
  forged.SetCookie(std::string(kCookie), *foreign.Encode(kCookie, sid));
  EXPECT_EQ(forged.Get("/me").body, "0 ");
}

TEST_P(SessionServer, CookieForSessionTheStoreLostKeepsItsIdentifierWithoutValues) {
  client_.Get("/signin/9");
  std::string sid = Sid();
  ASSERT_FALSE(store_->Release(sid));
  clock_.Advance(1h);
  EXPECT_EQ(client_.Get("/me").body, "0 ");
  EXPECT_EQ(Sid(), sid);
  // Reading did not bring it back.
  EXPECT_FALSE(store_->Expiry(sid).has_value());
  // Storing a value does, under the same identifier, with a fresh expiry
  // and a fresh cookie.
  EXPECT_EQ(client_.Get("/signin/10").Headers("Set-Cookie").size(), 1u);
  EXPECT_EQ(Sid(), sid);
  EXPECT_EQ(client_.Get("/me").body.substr(0, 3), "10 ");
  EXPECT_EQ(store_->Expiry(sid), clk::FromUnix(1'700'000'000 + 3600 + 48 * 3600));
}

TEST_P(SessionServer, ExpiredSessionIsReplacedAndItsValuesRemoved) {
  client_.Get("/signin/9");
  std::string sid = Sid();
  clock_.Advance(47h);
  EXPECT_EQ(client_.Get("/me").body.substr(0, 2), "9 ");
  clock_.Advance(1h);  // 48 hours: twice the 24-hour lifetime
  // The request that finds it expired gets a new identifier.
  EXPECT_NE(Sid(), sid);
  EXPECT_EQ(client_.Get("/me").body, "0 ");
  EXPECT_EQ(store_->Len(sid), 0);
  EXPECT_FALSE(store_->Expiry(sid).has_value());
}

TEST_P(SessionServer, RequestsThatStoreNothingLeaveNothingInTheStore) {
  app_.Get("/signout-fresh", [](web::Ctx& c) {
    session::Destroy(c);
    c.SendString("bye");
  });
  app_.Get("/read-all", [](web::Ctx& c) {
    auto s = session::Start(c);
    c.SendString(std::to_string(s->Len()) + " " + std::to_string(s->GetBool(session::kTwoFAPending, false)) + " " +
                 std::to_string(s->Delete("x")) + " " + std::to_string(s->IsStored()));
    (void)s->Clear();
  });
  struct Case {
    const char* target;
    std::string want;
  };
  const Case cases[] = {
      {"/me", "0 "},
      {"/sid", ""},  // any identifier
      {"/read-all", "0 0 0 0"},
      {"/signout", "bye"},
      {"/signout-fresh", "bye"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    web::TestClient fresh(app_);
    for (int i = 0; i < 3; ++i) {
      auto res = fresh.Get(tc.target);
      if (!tc.want.empty()) EXPECT_EQ(res.body, tc.want);
      int issued = 0;
      for (const auto& sc : res.Headers("Set-Cookie")) {
        // A deletion, or the cookie of a browser's first anonymous session.
        if (sc.find("Max-Age=0") == std::string::npos) ++issued;
      }
      EXPECT_LE(issued, 1) << i;
    }
  }
  EXPECT_EQ(CountAndDropSessions(), 0);
  // The count sees sessions that were stored.
  client_.Get("/signin/1");
  web::TestClient other(app_);
  other.Get("/signin/2");
  EXPECT_EQ(CountAndDropSessions(), 2);
}

TEST_P(SessionServer, SaveWritesAnEmptySessionAndItsCookieOnce) {
  app_.Get("/save", [](web::Ctx& c) {
    auto s = session::Start(c);
    bool before = s->IsStored();
    auto err = s->Save();
    c.SendString(std::string(before ? "stored" : "new") + (err ? " " + err.Text() : "") + " " + s->ID());
  });
  auto first = client_.Get("/save");
  ASSERT_EQ(first.body.substr(0, 4), "new ");
  EXPECT_EQ(first.Headers("Set-Cookie").size(), 1u);
  const std::string sid = first.body.substr(4);
  EXPECT_EQ(store_->Expiry(sid), clk::FromUnix(1'700'000'000 + 48 * 3600));
  EXPECT_EQ(store_->Len(sid), 0);
  auto second = client_.Get("/save");
  EXPECT_EQ(second.body, "stored " + sid);
  EXPECT_TRUE(second.Headers("Set-Cookie").empty());
}

TEST_P(SessionServer, CookieOlderThanThirtyDaysIsRefusedEvenForLiveSession) {
  session::SecureCookie codec(std::string(64, 'h'), std::string(32, 'b'), clock_);
  auto text = codec.Encode("n", "value");
  ASSERT_TRUE(text.ok());
  clock_.Advance(std::chrono::seconds(2'592'000));
  EXPECT_EQ(*codec.Decode("n", *text), "value");
  clock_.Advance(1s);
  auto late = codec.Decode("n", *text);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "securecookie: expired timestamp");
  // The name is part of what is signed.
  EXPECT_FALSE(codec.Decode("other", *codec.Encode("n", "value")).ok());
  EXPECT_EQ(codec.Decode("n", std::string(4097, 'A')).error().Text(), "securecookie: the value is too long");
}

INSTANTIATE_TEST_SUITE_P(Stores, SessionServer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Cached" : "Direct"; });

TEST(SecureCookie, EmptyKeysTrustNothing) {
  clk::Fake clock;
  session::SecureCookie no_hash("", std::string(32, 'b'), clock);
  EXPECT_FALSE(no_hash.Encode("n", "v").ok());
  session::SecureCookie no_block(std::string(64, 'h'), "", clock);
  EXPECT_FALSE(no_block.Encode("n", "v").ok());
  session::SecureCookie good(std::string(64, 'h'), std::string(32, 'b'), clock);
  EXPECT_FALSE(no_hash.Decode("n", *good.Encode("n", "v")).ok());
}

// Codecs of one hash key and two block keys, used in turn on one thread:
// each decrypts its own values, every time, and only its own (the other's
// passes the MAC but must not come out as the plain value).
TEST(SecureCookie, CodecsTakingTurnsOnOneThreadKeepTheirOwnKeys) {
  clk::Fake clock;
  session::SecureCookie a(std::string(64, 'h'), std::string(32, 'a'), clock);
  session::SecureCookie b(std::string(64, 'h'), std::string(32, 'b'), clock);
  const std::string long_value(100, 'v');  // several AES blocks: the counter restarts per value
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto from_a = a.Encode("n", long_value);
    auto from_b = b.Encode("n", "value of b");
    ASSERT_TRUE(from_a.ok() && from_b.ok());
    EXPECT_EQ(*a.Decode("n", *from_a), long_value);
    EXPECT_EQ(*a.Decode("n", *from_a), long_value);
    EXPECT_EQ(*b.Decode("n", *from_b), "value of b");
    auto crossed = b.Decode("n", *from_a);
    ASSERT_TRUE(crossed.ok());
    EXPECT_NE(*crossed, long_value);
    EXPECT_EQ(*a.Decode("n", *from_a), long_value);
  }
}

TEST(SessionValues, IntegerReadAcceptsNumbersAndDecimalText) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  testsupport::TempDir tmp;
  auto store = session::OpenLogStoreDB(tmp / "sessions", clock);
  ASSERT_TRUE(store.ok());
  session::Manager m({.cookie_name = "c", .hash_key = std::string(64, 'h'), .block_key = std::string(32, 'b')},
                     *store, clock);
  session::Session s(m, "sid", clock.Now() + 1h, true);
  struct Case {
    const char* name;
    json::Value stored;
    std::int64_t want;
  };
  const Case cases[] = {
      {"integer", json::Value(42), 42},
      {"float holding an integer", json::Value(42.0), 42},
      {"decimal text", json::Value("42"), 42},
      {"float with fraction", json::Value(4.5), 0},
      {"text that is no integer", json::Value("42x"), 0},
      {"empty text", json::Value(""), 0},
      {"bool", json::Value(true), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(s.Set("v", c.stored));
    EXPECT_EQ(s.GetInt64("v"), c.want);
  }
  EXPECT_EQ(s.GetInt64("absent"), 0);
  EXPECT_TRUE(s.GetBool("absent", true));
  ASSERT_FALSE(s.Set(session::kTwoFAPending, true));
  EXPECT_TRUE(s.GetBool(session::kTwoFAPending, false));
  EXPECT_TRUE(s.Delete(session::kTwoFAPending));
  EXPECT_FALSE(s.GetBool(session::kTwoFAPending, false));
  (*store)->Close();
}

TEST(SessionValues, WithoutManagerAccessorsGiveZeroValues) {
  session::SetDefaultManager(nullptr);
  web::App app({.io_threads = 1, .worker_threads = 1});
  app.Get("/me", [](web::Ctx& c) {
    c.SendString(std::to_string(session::GetUserID(c)) + "[" + session::GetDeviceID(c) + "]");
  });
  web::TestClient client(app);
  EXPECT_EQ(client.Get("/me").body, "0[]");
}

TEST(ReadKeyOrCreate, GeneratesStoresAndThenReusesKeys) {
  MapSettings settings;
  logging::Capture cap;
  std::string hash = session::ReadKeyOrCreate(settings.Access(), "cookieHashKey", 64);
  std::string block = session::ReadKeyOrCreate(settings.Access(), "cookieBlockKey", 32);
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(block.size(), 32u);
  EXPECT_EQ(settings.values["cookieHashKey"].size(), 88u);
  EXPECT_EQ(settings.values["cookieBlockKey"].size(), 44u);
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "No cookieHashKey key found in config, generating new one."));
  EXPECT_TRUE(cap.Contains(logging::Level::kInfo, "No cookieBlockKey key found in config, generating new one."));

  EXPECT_EQ(session::ReadKeyOrCreate(settings.Access(), "cookieHashKey", 64), hash);
  EXPECT_EQ(session::ReadKeyOrCreate(settings.Access(), "cookieBlockKey", 32), block);
}

TEST(ReadKeyOrCreate, UndecodableStoredKeyGivesEmptyKeyAndIsKeptAsItIs) {
  MapSettings settings;
  settings.values["cookieHashKey"] = "not base64!";
  logging::Capture cap;
  EXPECT_EQ(session::ReadKeyOrCreate(settings.Access(), "cookieHashKey", 64), "");
  EXPECT_EQ(settings.values["cookieHashKey"], "not base64!");
  EXPECT_TRUE(cap.Contains(logging::Level::kError, "Failed to decode cookieHashKey key: "));
  EXPECT_FALSE(cap.Text().find("not base64!") != std::string::npos);
}

TEST(CheckStoredCookieKeys, RefusesKeysThatCannotBeUsedAndPassesMissingOnes) {
  const std::string hash64 = codec::Base64Encode(std::string(64, 'h'), codec::kStdEncoding);
  const std::string block32 = codec::Base64Encode(std::string(32, 'b'), codec::kStdEncoding);
  struct Case {
    const char* name;
    std::string hash, block;
    std::string want;  // "" for no error, else the start of the error text
  };
  const Case cases[] = {
      {"both missing", "", "", ""},
      {"both good", hash64, block32, ""},
      {"hash not base64", "not base64!", block32, "setting auth.cookieHashKey cannot be decoded ("},
      {"block not base64", hash64, "%%%%", "setting auth.cookieBlockKey cannot be decoded ("},
      {"block of 16 bytes", hash64, codec::Base64Encode(std::string(16, 'b'), codec::kStdEncoding),
       "setting auth.cookieBlockKey decodes to 16 bytes, which is not a usable key"},
      {"hash too short", codec::Base64Encode("short", codec::kStdEncoding), block32,
       "setting auth.cookieHashKey decodes to 5 bytes, which is not a usable key"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MapSettings settings;
    if (!tc.hash.empty()) settings.values["cookieHashKey"] = tc.hash;
    if (!tc.block.empty()) settings.values["cookieBlockKey"] = tc.block;
    global::Error err = session::CheckStoredCookieKeys(settings.Access());
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Text().starts_with(tc.want)) << err.Text();
      // The stored value never appears in the message.
      EXPECT_EQ(err.Text().find("not base64!"), std::string::npos);
    }
  }
}

TEST(ReadKeyOrCreate, SessionsSurviveRestartWithStoredKeys) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  testsupport::TempDir tmp;
  const std::string dir = tmp / "sessions";
  MapSettings settings;
  std::string cookie;
  {
    auto store = session::OpenLogStoreDB(dir, clock);
    ASSERT_TRUE(store.ok());
    web::App app({.io_threads = 1, .worker_threads = 1});
    session::EnableSessions(app, *store, settings.Access(), {.cookie_name = "c", .clock = &clock});
    app.Get("/in", [](web::Ctx& c) {
      session::Start(c)->SetImmutable(session::kUserID, 77);
      c.SendString("ok");
    });
    web::TestClient client(app);
    client.Get("/in");
    cookie = client.Cookie("c");
    session::SetDefaultManager(nullptr);
    (*store)->Close();
  }
  auto store = session::OpenLogStoreDB(dir, clock);
  ASSERT_TRUE(store.ok());
  web::App app({.io_threads = 1, .worker_threads = 1});
  session::EnableSessions(app, *store, settings.Access(), {.cookie_name = "c", .clock = &clock});
  app.Get("/me", [](web::Ctx& c) { c.SendString(std::to_string(session::GetUserID(c))); });
  web::TestClient client(app);
  client.SetCookie("c", cookie);
  EXPECT_EQ(client.Get("/me").body, "77");
  session::SetDefaultManager(nullptr);
  (*store)->Close();
}

TEST(SessionPurge, ExecutorRemovesExpiredSessionsOnTheClock) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  testsupport::TempDir tmp;
  auto store = session::OpenLogStoreDB(tmp / "sessions", clock);
  ASSERT_TRUE(store.ok());
  {
    concurrency::Executor ex(clock);
    session::Manager m({.cookie_name = "c",
                        .expires = 2h,
                        .hash_key = std::string(64, 'h'),
                        .block_key = std::string(32, 'b'),
                        .purge_interval = 10min},
                       *store, clock, &ex);
    (*store)->Acquire("old", 2h);
    (*store)->Set("old", "userId", 1, 2h, true);
    clock.Advance(1h);
    (*store)->Acquire("young", 2h);
    clock.Advance(50min);
    ex.WaitIdle();
    EXPECT_EQ((*store)->Len("old"), 1);
    clock.Advance(10min);  // "old" reaches its expiry at the purge of minute 120
    ex.WaitIdle();
    EXPECT_EQ((*store)->Len("old"), 0);
    EXPECT_EQ((*store)->Acquire("old", 2h), clk::TimePoint{});
    EXPECT_NE((*store)->Acquire("young", 2h), clk::TimePoint{});
  }
  (*store)->Close();
}

// The server enables sessions without handing over an executor: the manager
// then purges on one of its own, on the clock it was given.
TEST(SessionPurge, EnabledSessionsPurgeOnTheirOwnUntilTheStoreCloses) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  testsupport::TempDir tmp;
  auto store = session::OpenLogStoreDB(tmp / "sessions", clock);
  ASSERT_TRUE(store.ok());
  web::App app({.io_threads = 1, .worker_threads = 1});
  MapSettings settings;
  {
    logging::Capture quiet_key_warnings;
    session::EnableSessions(app, *store, settings.Access(), {.cookie_name = "c", .lifetime_hours = 1, .clock = &clock});
  }
  auto manager = session::DefaultManager();
  ASSERT_NE(manager, nullptr);
  app.Get("/in", [](web::Ctx& c) {
    session::Start(c)->SetImmutable(session::kUserID, 5);
    c.SendString(session::Start(c)->ID());
  });
  web::TestClient client(app);
  const std::string sid = client.Get("/in").body;
  ASSERT_TRUE((*store)->Expiry(sid).has_value());

  // Two hours (twice the lifetime) less one purge interval: still there.
  clock.Advance(2h - session::kPurgeInterval);
  manager->WaitPurgeIdle();
  EXPECT_EQ((*store)->Len(sid), 1);
  // The purge at the end of the next interval finds it expired.
  clock.Advance(session::kPurgeInterval);
  manager->WaitPurgeIdle();
  EXPECT_FALSE((*store)->Expiry(sid).has_value());
  EXPECT_EQ((*store)->Len(sid), 0);
  EXPECT_TRUE(manager->PurgeScheduled());

  // After the store closes the purge stops instead of failing every time.
  ASSERT_FALSE((*store)->Close());
  logging::Capture cap;
  clock.Advance(session::kPurgeInterval);
  manager->WaitPurgeIdle();
  EXPECT_FALSE(manager->PurgeScheduled());
  clock.Advance(3 * session::kPurgeInterval);
  manager->WaitPurgeIdle();
  EXPECT_FALSE(cap.Contains(logging::Level::kError, "Failed to remove expired sessions"));
  session::SetDefaultManager(nullptr);
  manager.reset();
}

TEST(OpenLogStoreDB, EmptyPathFails) {
  auto r = session::OpenLogStoreDB("");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "directoryPath is empty");
}

TEST(OpenLogStoreDB, CreatesNestedDirectoryAndKeepsDataAcrossOpens) {
  testsupport::TempDir base;
  auto path = base / "a/sessions";  // no trailing slash
  {
    auto s = session::OpenLogStoreDB(path);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    (*s)->Acquire("x", 1h);
    (*s)->Set("x", "k", "v", 1h, false);
    (*s)->Close();
  }
  EXPECT_TRUE(std::filesystem::is_directory(path));
  auto s = session::OpenLogStoreDB(path + "/");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*(*s)->Get("x", "k"), json::Value("v"));
  // A second open of a directory in use fails with LevelDB's lock error.
  logging::Capture cap;
  auto again = session::OpenLogStoreDB(path);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(cap.Lines().size(), 1u);
  (*s)->Close();
}

}  // namespace

namespace {

TEST(EnableSessions, OnlyGroupsMadeAfterwardsStartSessions) {
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  testsupport::TempDir tmp;
  auto store = session::OpenLogStoreDB(tmp / "sessions", clock);
  ASSERT_TRUE(store.ok());
  web::App app({.io_threads = 1, .worker_threads = 1});
  auto extapi = app.Group("/extapi");
  MapSettings settings;
  {
    logging::Capture quiet;
    session::EnableSessions(app, *store, settings.Access(), {.cookie_name = "c", .clock = &clock});
  }
  auto api = app.Group("/api");
  auto started = [](web::Ctx& c) { c.SendString(session::Current(c) ? "started" : "none"); };
  extapi.Get("/ping", started);
  api.Get("/ping", started);
  extapi.Get("/who", [](web::Ctx& c) {
    std::string uid = std::to_string(session::GetUserID(c));
    c.SendString(uid + (session::Current(c) ? " started" : " none"));
  });

  web::TestClient client(app);
  EXPECT_EQ(client.Get("/extapi/ping").body, "none");
  EXPECT_EQ(client.Get("/api/ping").body, "started");
  // Reading the user starts a session even where the middleware is absent.
  web::TestClient fresh(app);
  auto who = fresh.Get("/extapi/who");
  EXPECT_EQ(who.body, "0 started");
  // It is the browser's first session: its cookie comes, nothing is stored.
  EXPECT_EQ(who.Headers("Set-Cookie").size(), 1u);
  session::SetDefaultManager(nullptr);
  (*store)->Close();
}

}  // namespace
