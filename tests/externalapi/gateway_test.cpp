#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

#include "concurrency/task.hpp"
#include "extapi_fixture.hpp"
#include "externalapi/settings.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "web/socket_client.hpp"

namespace extapitest {
namespace {

using externalapi::APIKey;

// An endpoint of a test app that echoes the body it receives (so a test sees
// that the signature check left the body readable).
class ChainTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_FALSE(externalapi::Register()
                     .AppWithIDs("notes_app", "notes")
                     .POST("/echo")
                     .Scope("notes.write")
                     .Version("v1")
                     .Description("Echo")
                     .RateLimit(100, 100, "api_key")
                     .Handler([](web::Ctx& c) { global::ReplyOK(c, std::string(c.Body())); })
                     .Build());
  }

  // The gateway's own periodic tasks sleep on the clock too, far longer
  // than these tests move it. A task that was just started may not sleep
  // yet: count them once the number has held still for a while.
  std::size_t SettledSleepers() const {
    std::size_t count = clock_.Sleepers();
    for (auto still_since = std::chrono::steady_clock::now(), give_up = still_since + std::chrono::seconds(3);
         std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const std::size_t now = clock_.Sleepers();
      if (now != count) {
        count = now;
        still_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still_since > std::chrono::milliseconds(200)) {
        break;
      }
    }
    return count;
  }
};

TEST_P(ChainTest, SignedKeyIntrospection) {
  Mount();
  APIKey k = NewKey({"notes.write"});
  auto r = Send(k, {.target = "/extapi/meta/v1/key"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"result":true,"data":{"name":"test key","enabled":true,"scopes":["notes.write"],"canAdmin":false},"code":0})");
  EXPECT_EQ(r.Header("X-RateLimit-Limit"), "30.00");
  EXPECT_EQ(r.Header("X-RateLimit-Remaining"), "");

  // The query string is not signed.
  EXPECT_EQ(Body(Send(k, {.target = "/extapi/meta/v1/key?x=1"})).value("result", false), true);

  // The last-use time is written off the request path.
  m_->FlushBackground();
  EXPECT_TRUE(m_->Keys().GetAPIKeyByID(k.ID)->LastUsedAt.has_value());
}

// Every signed request stamps its key's last use; under load the stamps of
// one key collapse into one write per batch, each key keeps the time of its
// latest use, and nothing is dropped for a full background queue.
TEST_P(ChainTest, LastUseStampsCollapseIntoOneWritePerKey) {
  Mount();
  APIKey a = NewKey();
  APIKey b = NewKey();
  clock_.Advance(std::chrono::seconds(1));
  const auto b_used = clock_.Now();
  m_->Keys().StartLastUsedUpdate(b.ID);
  std::size_t most_pending = 0;
  for (int i = 0; i < 10000; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    m_->Keys().StartLastUsedUpdate(a.ID);
    most_pending = std::max(most_pending, m_->Keys().PendingLastUsed());
  }
  const auto a_used = clock_.Now();
  EXPECT_LE(most_pending, 2u);
  m_->FlushBackground();
  EXPECT_EQ(m_->Keys().PendingLastUsed(), 0u);
  auto stored_a = m_->Keys().GetAPIKeyByID(a.ID);
  auto stored_b = m_->Keys().GetAPIKeyByID(b.ID);
  ASSERT_TRUE(stored_a.ok() && stored_b.ok());
  ASSERT_TRUE(stored_a->LastUsedAt && stored_b->LastUsedAt);
  EXPECT_EQ(stored_a->LastUsedAt->Unix(), global::Time::FromSys(a_used).Unix());
  EXPECT_EQ(stored_b->LastUsedAt->Unix(), global::Time::FromSys(b_used).Unix());
}

// Batches of last-use stamps begin at most once a second: a use sooner than
// that is written when the second is over, with the time of the key's latest
// use, so a busy server commits once a second for them, not once per batch.
TEST_P(ChainTest, LastUseStampsSoonerThanTheIntervalAreWrittenAtItsEnd) {
  Mount();
  APIKey a = NewKey();
  auto stored_ms = [&] {
    auto k = m_->Keys().GetAPIKeyByID(a.ID);
    EXPECT_TRUE(k.ok() && k->LastUsedAt);
    return k.ok() && k->LastUsedAt ? k->LastUsedAt->UnixMilli() : std::int64_t{-1};
  };
  auto ms = [](clk::TimePoint t) { return global::Time::FromSys(t).UnixMilli(); };
  clock_.Advance(std::chrono::seconds(1));
  const auto first = clock_.Now();
  m_->Keys().StartLastUsedUpdate(a.ID);
  m_->FlushBackground();
  EXPECT_EQ(stored_ms(), ms(first));

  clock_.Advance(std::chrono::milliseconds(300));
  m_->Keys().StartLastUsedUpdate(a.ID);
  clock_.Advance(std::chrono::milliseconds(300));
  const auto latest = clock_.Now();
  m_->Keys().StartLastUsedUpdate(a.ID);
  m_->FlushBackground();
  EXPECT_EQ(stored_ms(), ms(first));  // still within the second
  EXPECT_EQ(m_->Keys().PendingLastUsed(), 1u);

  clock_.Advance(std::chrono::milliseconds(400));  // the second is over
  m_->FlushBackground();
  EXPECT_EQ(stored_ms(), ms(latest));
  EXPECT_EQ(m_->Keys().PendingLastUsed(), 0u);

  // A use after a quiet second is written at once again.
  clock_.Advance(std::chrono::seconds(5));
  const auto later = clock_.Now();
  m_->Keys().StartLastUsedUpdate(a.ID);
  m_->FlushBackground();
  EXPECT_EQ(stored_ms(), ms(later));
}

TEST_P(ChainTest, TimestampWindow) {
  Mount();
  APIKey k = NewKey();
  struct Case {
    std::string name;
    std::string ts;
    bool ok;
  } cases[] = {
      {"299 behind", std::to_string(Now() - 299), true},
      {"299 ahead", std::to_string(Now() + 299), true},
      {"301 behind", std::to_string(Now() - 301), false},
      {"301 ahead", std::to_string(Now() + 301), false},
      {"milliseconds", std::to_string(Now() * 1000), false},
      {"exponent", "1.5e9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(k, {.target = "/extapi/meta/v1/key", .timestamp = c.ts});
    if (c.ok) {
      EXPECT_EQ(Body(r).value("result", false), true) << r.body;
    } else {
      ExpectRefused(r, 1009, "Invalid or expired timestamp");
    }
  }
}

TEST_P(ChainTest, WindowSettingHasBoundsAndTakesEffectAtOnce) {
  Mount();
  conf::Config& core = conf::Instance("app");
  auto low = core.SetInt(0, "externalapi.auth.timestampWindow", 29);
  EXPECT_TRUE(low.Is(conf::kInvalidValue));
  EXPECT_NE(low.Text().find("Minimum window is 30 seconds"), std::string::npos) << low.Text();
  EXPECT_NE(core.SetInt(0, "externalapi.auth.timestampWindow", 3601).Text().find("Maximum window is 1 hour (3600 seconds)"),
            std::string::npos);
  ASSERT_FALSE(core.SetInt(0, "externalapi.auth.timestampWindow", 30));
  APIKey k = NewKey();
  EXPECT_EQ(Body(Send(k, {.target = "/extapi/meta/v1/key", .timestamp = std::to_string(Now() - 30)}))["result"], true);
  ExpectRefused(Send(k, {.target = "/extapi/meta/v1/key", .timestamp = std::to_string(Now() - 31)}), 1009,
                "Invalid or expired timestamp");
}

TEST_P(ChainTest, CredentialRefusals) {
  Mount();
  APIKey k = NewKey({"notes.write"});
  const std::string ts = std::to_string(Now());

  auto upper = global::SignHMAC(k.Secret, ts, "GET", "/extapi/meta/v1/key", "");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ExpectRefused(Send(k, {.target = "/extapi/meta/v1/key", .timestamp = ts, .signature = upper}), 1009, "");

  web::TestRequest bare{.method = "GET", .target = "/extapi/meta/v1/key"};
  bare.headers = {{"X-API-Key", k.Key}, {"X-Signature", "00"}};
  ExpectRefused(web::TestClient(app_).Do(bare), 1009,
                "Missing authentication headers (X-API-Key, X-Timestamp, X-Signature)");

  APIKey unknown = k;
  unknown.Key = std::string(64, 'a');
  ExpectRefused(Send(unknown, {.target = "/extapi/meta/v1/key"}), 1009, "Invalid or disabled API key");

  APIKey mcp = NewKey({}, 7, "mcp");
  mcp.Secret = "anything";
  ExpectRefused(Send(mcp, {.target = "/extapi/meta/v1/key"}), 1009, "This API key is not valid for the external API");

  auto expiring = m_->Keys().CreateAPIKey({.name = "short", .user_id = 7, .lifetime = std::chrono::seconds(60)});
  ASSERT_TRUE(expiring.ok());
  clock_.Advance(std::chrono::seconds(61));
  ExpectRefused(Send(*expiring, {.target = "/extapi/meta/v1/key"}), 1009, "API key has expired");

  ExpectRefused(Send(NewKey({"notes.read"}), {.method = "POST", .target = "/extapi/notes/v1/echo", .body = "{}"}), 1009,
                "Insufficient permissions");
}

// Signed requests take their key from the key store's cache; every change
// the store makes to a key reaches the next request.
TEST_P(ChainTest, EveryKeyChangeReachesTheNextSignedRequest) {
  Mount();
  externalapi::KeyStore& keys = m_->Keys();
  const Signed meta{.target = "/extapi/meta/v1/key"};
  const Signed echo{.method = "POST", .target = "/extapi/notes/v1/echo", .body = "{}"};
  auto save = [&](const APIKey& k, auto change) {
    auto stored = keys.GetAPIKeyByID(k.ID);
    ASSERT_TRUE(stored.ok());
    change(*stored);
    ASSERT_FALSE(keys.SaveAPIKey(*stored));
  };
  struct Case {
    std::string name;
    Signed request;
    std::function<void(APIKey&)> change;  // may replace the secret the client signs with
    std::string refusal;
  } cases[] = {
      {"disabled", meta, [&](APIKey& k) { save(k, [](APIKey& s) { s.Enabled = false; }); },
       "Invalid or disabled API key"},
      {"deleted", meta, [&](APIKey& k) { ASSERT_FALSE(keys.DeleteAPIKey(k.ID)); }, "Invalid or disabled API key"},
      {"deleted by its owner", meta, [&](APIKey& k) { ASSERT_FALSE(keys.DeleteAPIKeyForUser(k.ID, 7)); },
       "Invalid or disabled API key"},
      {"new secret", meta, [&](APIKey& k) { ASSERT_TRUE(keys.RegenerateSecret(k.ID).ok()); }, ""},
      {"new secret by its owner", meta, [&](APIKey& k) { ASSERT_TRUE(keys.RegenerateSecretForUser(k.ID, 7).ok()); },
       ""},
      {"expiry set in the past", meta,
       [&](APIKey& k) {
         save(k, [&](APIKey& s) { s.ExpiresAt = global::Time::FromSys(clock_.Now() - std::chrono::seconds(1)); });
       },
       "API key has expired"},
      {"scope taken away", echo, [&](APIKey& k) { save(k, [](APIKey& s) { s.Scopes = {"notes.read"}; }); },
       "Insufficient permissions"},
      {"allow list set", meta, [&](APIKey& k) { save(k, [](APIKey& s) { s.IPWhitelist = {"10.0.0.1"}; }); },
       "Client IP 127.0.0.1 not in API key whitelist"},
      {"paired mobile scopes synced", echo,
       [&](APIKey& k) {
         externalapi::RegisterEnabledAppsLister([](std::uint64_t) { return std::vector<std::string>{}; });
         ASSERT_FALSE(keys.SetAPIKeyPairedApp(k.ID, "mobile"));
         ASSERT_FALSE(keys.SyncPairedMobileKeys(7));
         externalapi::RegisterEnabledAppsLister(nullptr);
       },
       "Insufficient permissions"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    APIKey k = NewKey({"notes.write"});
    ASSERT_EQ(Body(Send(k, c.request)).value("result", false), true);
    ASSERT_TRUE(keys.LookupAPIKey(k.Key).ok());
    ASSERT_NE(keys.CachedAPIKey(k.Key), nullptr);
    c.change(k);
    // The memory-only look-up (callers that must not block) no longer
    // finds the old row either.
    EXPECT_EQ(keys.CachedAPIKey(k.Key), nullptr);
    clock_.Advance(std::chrono::seconds(1));  // a new timestamp, so no replay refusal
    ExpectRefused(Send(k, c.request), 1009, c.refusal);
  }

  // A new secret is taken at once too.
  APIKey k = NewKey();
  ASSERT_EQ(Body(Send(k, meta)).value("result", false), true);
  auto secret = keys.RegenerateSecret(k.ID);
  ASSERT_TRUE(secret.ok());
  k.Secret = *secret;
  EXPECT_EQ(Body(Send(k, meta)).value("result", false), true);

  // Subject and paired app are read back through the cache as written.
  ASSERT_FALSE(keys.SetAPIKeySubject(k.ID, "relay"));
  ASSERT_FALSE(keys.SetAPIKeyPairedApp(k.ID, "vault"));
  auto looked = keys.GetAPIKey(k.Key);
  ASSERT_TRUE(looked.ok());
  EXPECT_EQ(looked->Subject, "relay");
  EXPECT_EQ(looked->PairedApp, "vault");

  // A cached key still expires by the clock.
  auto expiring = keys.CreateAPIKey({.name = "short", .user_id = 7, .lifetime = std::chrono::seconds(60)});
  ASSERT_TRUE(expiring.ok());
  ASSERT_EQ(Body(Send(*expiring, meta)).value("result", false), true);
  clock_.Advance(std::chrono::seconds(61));
  ExpectRefused(Send(*expiring, meta), 1009, "API key has expired");
}

// A row changed around the store is served from the cache until the cache
// is emptied.
TEST_P(ChainTest, KeyChangedAroundTheStoreIsSeenOnceTheCacheIsEmptied) {
  Mount();
  APIKey k = NewKey();
  ASSERT_EQ(Body(Send(k, {.target = "/extapi/meta/v1/key"})).value("result", false), true);
  ASSERT_TRUE(db::MainDB().Exec("UPDATE external_api_keys SET enabled = ? WHERE id = ?", {false, k.ID}).ok());
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Body(Send(k, {.target = "/extapi/meta/v1/key"})).value("result", false), true);
  m_->Keys().ForgetCachedKeys();
  EXPECT_EQ(m_->Keys().CachedKeyCount(), 0u);
  ExpectRefused(Send(k, {.target = "/extapi/meta/v1/key"}), 1009, "Invalid or disabled API key");
}

// The effective limit is remembered between requests; setting or removing an
// override reaches the next request.
TEST_P(ChainTest, OverrideReachesTheNextRequest) {
  Mount();
  APIKey k = NewKey();
  auto ep = m_->Gate().GetEndpoint("meta:GET:/key");
  ASSERT_NE(ep, nullptr);
  EXPECT_EQ(Send(k, {.target = "/extapi/meta/v1/key"}).Header("X-RateLimit-Limit"), "30.00");
  ASSERT_FALSE(m_->Limits().SetRateLimitOverride(ep->GetDBRecord()->ID, 500, 1000, "api_key"));
  EXPECT_EQ(Send(k, {.target = "/extapi/meta/v1/key"}).Header("X-RateLimit-Limit"), "500.00");
  ASSERT_FALSE(m_->Limits().SetRateLimitOverride(ep->GetDBRecord()->ID, 40, 1000, "api_key"));
  EXPECT_EQ(Send(k, {.target = "/extapi/meta/v1/key"}).Header("X-RateLimit-Limit"), "40.00");
  ASSERT_FALSE(m_->Limits().RemoveRateLimitOverride(ep->GetDBRecord()->ID));
  EXPECT_EQ(Send(k, {.target = "/extapi/meta/v1/key"}).Header("X-RateLimit-Limit"), "30.00");
}

TEST_P(ChainTest, ReplayedPostIsRefusedButGetRepeats) {
  Mount();
  APIKey k = NewKey({"notes.write"});
  Signed post{.method = "POST", .target = "/extapi/notes/v1/echo", .body = R"({"a":1})"};
  auto first = Send(k, post);
  EXPECT_EQ(first.body, R"({"result":true,"data":"{\"a\":1}","code":0})");
  ExpectRefused(Send(k, post), 1009, "replayed request");
  // A new timestamp makes a new request.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(Body(Send(k, post)).value("result", false), true);

  Signed get{.target = "/extapi/meta/v1/key"};
  EXPECT_EQ(Body(Send(k, get)).value("result", false), true);
  EXPECT_EQ(Body(Send(k, get)).value("result", false), true);
}

TEST_P(ChainTest, ReplayMemoryForgetsAfterTwoWindows) {
  const auto window = std::chrono::seconds(300);
  EXPECT_FALSE(m_->Gate().RecordAndCheckReplay(window, 1, "100", "sig"));
  EXPECT_TRUE(m_->Gate().RecordAndCheckReplay(window, 1, "100", "sig"));
  EXPECT_FALSE(m_->Gate().RecordAndCheckReplay(window, 2, "100", "sig"));
  clock_.Advance(std::chrono::seconds(601));
  // The pruning pass runs on the next new entry and drops the old ones.
  EXPECT_FALSE(m_->Gate().RecordAndCheckReplay(window, 3, "100", "sig"));
  EXPECT_FALSE(m_->Gate().RecordAndCheckReplay(window, 1, "100", "sig"));
}

TEST_P(ChainTest, BodyCap) {
  Mount();
  ASSERT_FALSE(conf::Instance("app").SetInt(0, externalapi::kMaxBodyBytesKey.name, 1024));
  APIKey k = NewKey({"notes.write"});
  auto at_cap = Send(k, {.method = "POST", .target = "/extapi/notes/v1/echo", .body = std::string(1024, 'x')});
  EXPECT_EQ(Body(at_cap).value("result", false), true) << at_cap.body;
  ExpectRefused(Send(k, {.method = "POST", .target = "/extapi/notes/v1/echo", .body = std::string(1025, 'x')}), 1009,
                "request body too large");
}

TEST_P(ChainTest, SwitchesBlocksAndAppState) {
  Mount();
  APIKey k = NewKey({"notes.write"});
  auto ping = [&] { return Plain("/extapi/meta/v1/ping?nonce=0123456789abcdef"); };
  EXPECT_EQ(ping().body, R"({"result":true,"data":{"pong":"0123456789abcdef"},"code":0})");

  m_->Gate().SetGlobalEnabled(false);
  ExpectRefused(ping(), 1009, "External API is currently disabled");
  m_->Gate().SetGlobalEnabled(true);

  auto ep = m_->Gate().GetEndpoint("notes:POST:/echo");
  ASSERT_NE(ep, nullptr);
  ASSERT_NE(ep->GetDBRecord(), nullptr);
  const auto id = ep->GetDBRecord()->ID;
  auto echo = [&] {
    clock_.Advance(std::chrono::seconds(1));
    return Send(k, {.method = "POST", .target = "/extapi/notes/v1/echo", .body = "{}"});
  };
  // One user switching the app off for themselves leaves it on for other callers.
  events::Default().Publish(events::AppDisabled{.AppID = "notes_app", .UserID = 3});
  EXPECT_EQ(Body(echo()).value("result", false), true);
  ASSERT_TRUE(db::MainDB().Exec("UPDATE external_api_endpoints SET blocked = ? WHERE id = ?", {true, id}).ok());
  ExpectRefused(echo(), 1009, "This endpoint has been disabled by an administrator");
  events::Default().Publish(events::AppEnabled{.AppID = "notes_app", .UserID = 4});
  ExpectRefused(echo(), 1009, "This endpoint has been disabled by an administrator");
  ASSERT_TRUE(db::MainDB().Exec("UPDATE external_api_endpoints SET blocked = ? WHERE id = ?", {false, id}).ok());
  EXPECT_EQ(Body(echo()).value("result", false), true);

  externalapi::RegisterAppGate([](std::string_view app, std::uint64_t) { return app != "notes_app"; });
  ExpectRefused(echo(), 1009, "The app this endpoint belongs to is not available for this account");
}

// The switches are kept in memory between requests, yet a change written
// into the table by a connection that is not the program's (another
// process, an operator's shell) reaches the very next request.
TEST_P(ChainTest, SwitchWrittenByAnotherConnectionAppliesAtOnce) {
  Mount();
  APIKey k = NewKey({"notes.write"});
  auto echo = [&] {
    clock_.Advance(std::chrono::seconds(1));
    return Send(k, {.method = "POST", .target = "/extapi/notes/v1/echo", .body = "{}"});
  };
  struct Case {
    const char* name;
    bool blocked, app_enabled;
    std::string refusal;  // "" when served
  };
  const Case cases[] = {
      {"served", false, true, ""},
      {"blocked", true, true, "This endpoint has been disabled by an administrator"},
      {"app switched off", false, false, "This service is currently disabled"},
      {"both", true, false, "This endpoint has been disabled by an administrator"},
      {"served again", false, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(h_.Exec("UPDATE external_api_endpoints SET blocked = ?, app_enabled = ? WHERE path = ?",
                        {c.blocked, c.app_enabled, "/echo"})
                    .ok());
    for (int i = 0; i < 3; ++i) {
      if (c.refusal.empty()) {
        EXPECT_EQ(Body(echo()).value("result", false), true);
      } else {
        ExpectRefused(echo(), 1009, c.refusal);
      }
    }
  }
}

TEST_P(ChainTest, RestartKeepsBlockAndTakesNewDescription) {
  Mount();
  ASSERT_TRUE(db::MainDB().Exec("UPDATE external_api_endpoints SET blocked = ? WHERE path = ?", {true, "/echo"}).ok());
  // A restart: a new bus and manager over the same database.
  auto bus = events::InstallBus();
  ASSERT_FALSE(externalapi::Init({.clock = &clock_}));
  m_ = externalapi::GetManager();
  ASSERT_FALSE(externalapi::Register()
                   .AppWithIDs("notes_app", "notes")
                   .POST("/echo")
                   .Scope("notes.write")
                   .Version("v1")
                   .Description("Echo again")
                   .RateLimit(100, 100, "api_key")
                   .Handler([](web::Ctx&) {})
                   .Build());
  web::App second;
  web::RouteGroup g = second.Group("/extapi");
  ASSERT_FALSE(m_->Gate().Initialize(g));
  auto rec = m_->Gate().GetEndpoint("notes:POST:/echo")->GetDBRecord();
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->Blocked);
  EXPECT_EQ(rec->Description, "Echo again");
  auto rows = db::MainDB().Query("SELECT COUNT(*) FROM external_api_endpoints");
  EXPECT_EQ(rows->rows[0][0].Int(), 4);  // echo and the three meta endpoints
}

TEST_P(ChainTest, DuplicateDeclarationKeepsTheFirst) {
  auto err = externalapi::Register()
                 .AppWithIDs("other", "notes")
                 .POST("/echo")
                 .Scope("x.y")
                 .RateLimit(1, 1, "ip")
                 .Handler([](web::Ctx&) {})
                 .Build();
  EXPECT_EQ(err.Text(), "endpoint already registered: notes:POST:/echo");
  EXPECT_EQ(m_->Gate().GetEndpoint("notes:POST:/echo")->AppID, "notes_app");
}

TEST_P(ChainTest, PingNonce) {
  Mount();
  struct Case {
    std::string nonce;
    bool ok;
  } cases[] = {{"0123456789abcdef", true},
               {std::string(64, 'a'), true},
               {"0123456789abcde", false},
               {std::string(65, 'a'), false},
               {"0123456789ABCDEF", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce);
    clock_.Advance(std::chrono::seconds(1));  // a fresh token each time
    auto r = Plain("/extapi/meta/v1/ping?nonce=" + c.nonce);
    if (c.ok) {
      EXPECT_EQ(Body(r)["data"]["pong"], c.nonce);
    } else {
      ExpectRefused(r, 1009, "Invalid nonce.");
    }
  }
}

TEST_P(ChainTest, ClientAddressFromTrustedProxyOnly) {
  Mount();
  ASSERT_FALSE(m_->IPs().AddIPToBlocklist("203.0.113.*", "abuse", 1));
  EXPECT_FALSE(m_->IPs().AddIPToBlocklist("203.0.113.*", "again", 1).Ok());  // unique pattern
  const std::string ping = "/extapi/meta/v1/ping?nonce=0123456789abcdef";
  // Behind a trusted (loopback) proxy the right-most forwarded address that
  // is not a trusted proxy is the client; entries left of it were written
  // by the client and cannot hide it.
  ExpectRefused(Plain(ping, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1, 203.0.113.9"}}), 1009, "Access denied");
  ExpectRefused(Plain(ping, "127.0.0.1", {{"X-Forwarded-For", "10.0.0.1, 203.0.113.9, 127.0.0.1"}}), 1009,
                "Access denied");
  EXPECT_EQ(Body(Plain(ping, "127.0.0.1", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}})).value("result", false), true);
  // Anyone else is judged by the connection, whatever it claims.
  EXPECT_EQ(Body(Plain(ping, "198.51.100.4", {{"X-Forwarded-For", "203.0.113.9"}})).value("result", false), true);
  ExpectRefused(Plain(ping, "203.0.113.7", {{"X-Real-IP", "10.0.0.1"}}), 1009, "Access denied");
  // The setting names the headers.
  ASSERT_FALSE(conf::Instance("app").SetStrings(0, externalapi::kRemoteAddrHeadersKey.name, {"X-Client"}));
  EXPECT_EQ(Body(Plain(ping, "127.0.0.1", {{"X-Forwarded-For", "203.0.113.9"}})).value("result", false), true);
  ExpectRefused(Plain(ping, "127.0.0.1", {{"X-Client", "203.0.113.9"}}), 1009, "Access denied");

  ASSERT_FALSE(m_->IPs().RemoveIPFromBlocklist("203.0.113.*"));
  ASSERT_FALSE(m_->IPs().RemoveIPFromBlocklist("not-there"));
  EXPECT_EQ(Body(Plain(ping, "203.0.113.7")).value("result", false), true);
}

// Every forwarded-address header, not only X-Forwarded-For, is believed only
// from a trusted proxy; anyone else is known by the connection's address.
TEST_P(ChainTest, ForwardedAddressHeadersAreBelievedOnlyFromTrustedProxies) {
  app_.Get("/ip", [](web::Ctx& c) { c.SendString(c.ClientIP()); });
  // A deployment whose proxy sits on the private network instead of loopback.
  app_.Get("/ip-lan", [](web::Ctx& c) {
    c.SendString(externalapi::ClientAddress(c, {.trusted_proxies = {"10.0.0.0/8"}}));
  });
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string target;
    std::string peer;
    Headers headers;
    std::string want;
  };
  const Case cases[] = {
      // Straight from a client: whatever it claims, the peer holds.
      {"client claims X-Real-IP", "/ip", "203.0.113.7", {{"X-Real-IP", "10.0.0.1"}}, "203.0.113.7"},
      {"client claims CF-Connecting-IP", "/ip", "203.0.113.7", {{"CF-Connecting-IP", "10.0.0.1"}}, "203.0.113.7"},
      {"client claims X-Forwarded-For", "/ip", "203.0.113.7", {{"X-Forwarded-For", "10.0.0.1"}}, "203.0.113.7"},
      {"client claims all three", "/ip", "203.0.113.7",
       {{"CF-Connecting-IP", "10.0.0.1"}, {"X-Real-IP", "10.0.0.2"}, {"X-Forwarded-For", "10.0.0.3"}}, "203.0.113.7"},
      {"IPv6 client claims X-Real-IP", "/ip", "2001:db8::5", {{"X-Real-IP", "::1"}}, "2001:db8::5"},
      {"mapped IPv4 client claims CF-Connecting-IP", "/ip", "::ffff:203.0.113.7",
       {{"CF-Connecting-IP", "127.0.0.1"}}, "::ffff:203.0.113.7"},
      {"private address is no proxy by default", "/ip", "10.0.0.9", {{"X-Real-IP", "198.51.100.2"}}, "10.0.0.9"},
      // From a trusted proxy: the first listed header with a value.
      {"proxy sends X-Real-IP", "/ip", "127.0.0.1", {{"X-Real-IP", "198.51.100.2"}}, "198.51.100.2"},
      {"proxy sends CF-Connecting-IP", "/ip", "127.0.0.1", {{"CF-Connecting-IP", "198.51.100.3"}}, "198.51.100.3"},
      {"IPv6 loopback proxy", "/ip", "::1", {{"X-Real-IP", "198.51.100.4"}}, "198.51.100.4"},
      {"mapped loopback proxy", "/ip", "::ffff:127.0.0.1", {{"CF-Connecting-IP", "198.51.100.5"}}, "198.51.100.5"},
      {"CF-Connecting-IP comes first", "/ip", "127.0.0.1",
       {{"X-Forwarded-For", "198.51.100.7"}, {"X-Real-IP", "198.51.100.8"}, {"CF-Connecting-IP", "198.51.100.6"}},
       "198.51.100.6"},
      {"empty header is skipped", "/ip", "127.0.0.1", {{"X-Real-IP", ""}, {"X-Forwarded-For", "198.51.100.9"}},
       "198.51.100.9"},
      {"proxy sends nothing", "/ip", "127.0.0.1", {}, "127.0.0.1"},
      // The trusted list decides, not the header's name.
      {"LAN proxy trusted there", "/ip-lan", "10.1.2.3", {{"X-Real-IP", "198.51.100.10"}}, "198.51.100.10"},
      {"loopback not trusted there", "/ip-lan", "127.0.0.1", {{"CF-Connecting-IP", "198.51.100.11"}}, "127.0.0.1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Plain(tc.target, tc.peer, tc.headers);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, tc.want);
  }
}

TEST_P(ChainTest, KeyAllowListReplacesTheBlockList) {
  Mount();
  ASSERT_FALSE(m_->IPs().AddIPToBlocklist("10.0.0.7", "", 1));
  auto k = m_->Keys().CreateAPIKey({.name = "fenced", .ip_whitelist = {"10.0.0.*"}, .user_id = 7});
  ASSERT_TRUE(k.ok());
  auto from = [&](const std::string& addr) {
    clock_.Advance(std::chrono::seconds(1));
    return Send(*k, {.target = "/extapi/meta/v1/key", .extra_headers = {{"X-Real-IP", addr}}});
  };
  EXPECT_EQ(Body(from("10.0.0.7")).value("result", false), true);
  ExpectRefused(from("10.0.1.7"), 1009, "Client IP 10.0.1.7 not in API key whitelist");
}

TEST_P(ChainTest, RateLimitWaitsForATokenWithinTheDeadline) {
  Mount();
  const std::string ping = "/extapi/meta/v1/ping?nonce=0123456789abcdef";
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Plain(ping).status, 200);
  // The eleventh needs a token half a second away: it waits for the clock.
  std::atomic<int> status{0};
  std::thread waiter([&] { status = Plain(ping).status; });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(status.load(), 0);
  clock_.Advance(std::chrono::milliseconds(500));
  waiter.join();
  EXPECT_EQ(status.load(), 200);
  // Another address has its own bucket.
  EXPECT_EQ(Plain(ping, "198.51.100.1").status, 200);
}

TEST_P(ChainTest, RateLimitRefusesWhenTheTokenComesAfterTheDeadline) {
  Mount();
  auto ep = m_->Gate().GetEndpoint("meta:GET:/ping");
  ASSERT_FALSE(m_->Limits().SetRateLimitOverride(ep->GetDBRecord()->ID, 0.05, 1, "ip"));
  const std::string ping = "/extapi/meta/v1/ping?nonce=0123456789abcdef";
  EXPECT_EQ(Plain(ping).status, 200);
  auto r = Plain(ping);
  EXPECT_EQ(r.status, 429);
  ExpectRefused(r, 1009, "Rate limit exceeded");
  EXPECT_EQ(r.Header("X-RateLimit-Limit"), "0.05");
  EXPECT_EQ(r.Header("X-RateLimit-Remaining"), "0");
  EXPECT_EQ(r.Header("Retry-After"), "1");

  auto stats = m_->Limits().InboundStats();
  auto row = std::find_if(stats.begin(), stats.end(), [](const auto& s) { return s.Name == "/extapi/meta/v1/ping"; });
  ASSERT_NE(row, stats.end());
  EXPECT_EQ(row->Source, "extapi") << "the row joins the outbound limiter's view as it is";
  EXPECT_EQ(row->Kind, "requests");
  EXPECT_EQ(row->Limit, "0.05/s, burst 1");
  EXPECT_EQ(row->Allowed, 1);
  EXPECT_EQ(row->Rejected, 1);

  // Removing the override restores the declared limit at once.
  ASSERT_FALSE(m_->Limits().RemoveRateLimitOverride(ep->GetDBRecord()->ID));
  EXPECT_EQ(m_->Limits().RemoveRateLimitOverride(ep->GetDBRecord()->ID).Text(),
            global::Sprintf("no override found for endpoint ID: %d", ep->GetDBRecord()->ID));
  EXPECT_EQ(m_->Limits().GetEffectiveRateLimit(*ep), (externalapi::RateLimitConfig{2, 10, "ip"}));
}

// A client that leaves while its request waits for a token ends the wait at
// once, on the real listener: nothing is refused or counted, and the token
// it had reserved goes back, so the next request from the address waits one
// token's time, not two.
TEST_P(ChainTest, RateLimitWaitEndsWhenTheClientGoesAway) {
  Mount();
  auto ep = m_->Gate().GetEndpoint("meta:GET:/ping");
  ASSERT_FALSE(m_->Limits().SetRateLimitOverride(ep->GetDBRecord()->ID, 1, 1, "ip"));
  auto port = app_.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  const std::string ping = "/extapi/meta/v1/ping?nonce=0123456789abcdef";
  ASSERT_EQ(Plain(ping).status, 200);
  // On the listener a waiting request is a parked task; no thread sleeps
  // for it.
  const std::size_t idle = SettledSleepers();
  auto tasks_settle_at = [&](std::size_t tasks) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (concurrency::LiveTasks() != tasks) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return true;
  };
  {
    web::testing::SocketConn conn(*port);
    ASSERT_TRUE(conn.WriteRaw("GET " + ping + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(tasks_settle_at(1)) << "the request is not waiting";
    EXPECT_EQ(SettledSleepers(), idle) << "a thread sleeps for the waiting request";
  }  // the client hangs up while its request waits
  ASSERT_TRUE(tasks_settle_at(0)) << "the wait outlived its client";

  auto stats = m_->Limits().InboundStats();
  auto row = std::find_if(stats.begin(), stats.end(), [](const auto& s) { return s.Name == "/extapi/meta/v1/ping"; });
  ASSERT_NE(row, stats.end());
  EXPECT_EQ(row->Allowed, 1);
  EXPECT_EQ(row->Rejected, 0);

  auto next = std::async(std::launch::async, [&] { return Plain(ping).status; });
  ASSERT_TRUE(clock_.WaitForSleepers(idle + 1));
  clock_.Advance(std::chrono::seconds(1));
  const bool answered = next.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!answered) clock_.Advance(std::chrono::seconds(11));  // lets it end before the test does
  ASSERT_TRUE(answered) << "the token of the request that left was not given back";
  EXPECT_EQ(next.get(), 200);
}

// The ping endpoint's declared 2 per second with a burst of 10, per address,
// while the clock stands still: ten pass at once, the next twenty take the
// tokens of the next ten seconds and are let through half a second apart,
// and the one whose token would come after the 10-second deadline is
// refused at once.
TEST_P(ChainTest, BurstPassesAtOnceThenQueuesUntilTheDeadline) {
  Mount();
  const std::string ping = "/extapi/meta/v1/ping?nonce=0123456789abcdef";
  for (int i = 0; i < 10; ++i) {
    auto r = Plain(ping);
    ASSERT_EQ(r.status, 200) << "request " << i + 1;
    EXPECT_EQ(r.Header("X-RateLimit-Limit"), "2.00");
    EXPECT_EQ(r.Header("X-RateLimit-Remaining"), "");
    EXPECT_EQ(r.Header("Retry-After"), "");
  }
  const std::size_t idle = SettledSleepers();

  constexpr int kQueued = 20;
  std::atomic<int> done{0};
  std::vector<int> statuses(kQueued, 0);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kQueued; ++i) {
    waiters.emplace_back([&, i] {
      statuses[i] = Plain(ping).status;
      done.fetch_add(1);
    });
  }
  // Whatever fails below, moves the clock on until every waiter has
  // answered, so the threads can be joined.
  struct Release {
    clk::Fake& clock;
    std::atomic<int>& done;
    std::vector<std::thread>& threads;
    ~Release() {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (done.load() < static_cast<int>(threads.size()) && std::chrono::steady_clock::now() < until) {
        clock.Advance(std::chrono::seconds(11));
        std::this_thread::yield();
      }
      for (auto& t : threads) t.join();
    }
  } release{clock_, done, waiters};
  ASSERT_TRUE(clock_.WaitForSleepers(idle + kQueued));
  EXPECT_EQ(done.load(), 0);

  // The 31st answers without the clock moving.
  auto refused = std::async(std::launch::async, [&] { return Plain(ping); });
  const bool at_once = refused.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!at_once) clock_.Advance(std::chrono::seconds(11));  // lets it end before the test does
  ASSERT_TRUE(at_once) << "the 31st request waited";
  auto r = refused.get();
  EXPECT_EQ(r.status, 429);
  ExpectRefused(r, 1009, "Rate limit exceeded");
  EXPECT_EQ(r.Header("X-RateLimit-Limit"), "2.00");
  EXPECT_EQ(r.Header("X-RateLimit-Remaining"), "0");
  EXPECT_EQ(r.Header("Retry-After"), "1");
  EXPECT_EQ(clock_.Sleepers(), idle + kQueued);

  // One waiter is let through per half second, none before its time.
  auto settles_at = [&](int want_done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    const std::size_t asleep = idle + static_cast<std::size_t>(kQueued - want_done);
    while (done.load() < want_done || clock_.Sleepers() > asleep) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::yield();
    }
    return done.load() == want_done && clock_.Sleepers() == asleep;
  };
  for (int k = 1; k <= kQueued; ++k) {
    clock_.Advance(std::chrono::milliseconds(499));
    EXPECT_EQ(done.load(), k - 1) << "before " << k * 500 << "ms";
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(settles_at(k)) << "at " << k * 500 << "ms: " << done.load() << " done, " << clock_.Sleepers()
                               << " waiting";
  }
  EXPECT_EQ(statuses, std::vector<int>(kQueued, 200));

  auto stats = m_->Limits().InboundStats();
  auto row = std::find_if(stats.begin(), stats.end(), [](const auto& s) { return s.Name == "/extapi/meta/v1/ping"; });
  ASSERT_NE(row, stats.end());
  EXPECT_EQ(row->Limit, "2/s, burst 10");
  EXPECT_EQ(row->Allowed, 30);
  EXPECT_EQ(row->Rejected, 1);
}

TEST_P(ChainTest, KeyScopedLimitWithoutAuthIsAConfigurationError) {
  ASSERT_FALSE(externalapi::Register()
                   .AppWithIDs("notes_app", "notes")
                   .GET("/open")
                   .Scope("notes.read")
                   .RequireAuth(false)
                   .RateLimit(5, 5, "api_key")
                   .Handler([](web::Ctx& c) { global::ReplyOK(c); })
                   .Build());
  Mount();
  auto r = Plain("/extapi/notes/open");
  EXPECT_EQ(r.status, 200);
  ExpectRefused(r, 1000, "Rate limit configuration error");
}

TEST_P(ChainTest, BucketsIdleForHalfAnHourAreDropped) {
  Mount();
  const std::string ping = "/extapi/meta/v1/ping?nonce=0123456789abcdef";
  ASSERT_EQ(Plain(ping).status, 200);
  clock_.Advance(std::chrono::minutes(20));
  ASSERT_EQ(Plain(ping, "198.51.100.1").status, 200);
  EXPECT_EQ(m_->Limits().RateLimiterCount(), 2u);
  clock_.Advance(std::chrono::minutes(11));
  // The cleanup task's tick at 30 minutes dropped the first caller's bucket.
  m_->FlushBackground();
  EXPECT_EQ(m_->Limits().RateLimiterCount(), 1u);
  clock_.Advance(std::chrono::minutes(20));
  m_->FlushBackground();
  EXPECT_EQ(m_->Limits().RateLimiterCount(), 0u);
}

TEST_P(ChainTest, PublicEndpointListLeavesOutBlockedAndHidden) {
  ASSERT_FALSE(externalapi::Register()
                   .AppWithIDs("notes_app", "notes")
                   .GET("/secret")
                   .Scope("notes.read")
                   .Hidden()
                   .RateLimit(1, 1, "ip")
                   .Handler([](web::Ctx&) {})
                   .Build());
  Mount();
  ASSERT_TRUE(db::MainDB().Exec("UPDATE external_api_endpoints SET blocked = ? WHERE path = ?", {true, "/ping"}).ok());
  (void)Plain("/extapi/meta/v1/ping?nonce=0123456789abcdef");  // reads the blocked record
  auto v = Body(Plain("/extapi/meta/v1/endpoints"));
  std::vector<std::string> paths;
  for (const auto& e : v["data"]) paths.push_back(e["fullPath"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"/extapi/notes/v1/echo", "/extapi/meta/v1/endpoints",
                                             "/extapi/meta/v1/key"}));
  EXPECT_EQ(v["data"][0]["rateLimit"], (json::Value{{"rps", 100}, {"burst", 100}, {"scope", "api_key"}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, ChainTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

// ---- against a real listener, signed by the openssl tool, sent by curl ----

std::string RunShell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Arguments below are hex digits, digits, fixed paths and fixed bodies only,
// so single quotes keep the shell out of them.
std::string OpenSSLSignature(const std::string& secret, const std::string& message) {
  std::string out = RunShell("printf '%s' '" + message + "' | openssl dgst -sha256 -hmac '" + secret + "'");
  auto eq = out.rfind("= ");
  if (eq == std::string::npos) return "";
  std::string sig = out.substr(eq + 2);
  while (!sig.empty() && (sig.back() == '\n' || sig.back() == '\r')) sig.pop_back();
  return sig;
}

TEST_P(ChainTest, CurlWithOpenSSLSignatureAgainstARealListener) {
  Mount();
  APIKey k = NewKey({"notes.write"});
  auto port = app_.Listen("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Text();
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);
  auto curl = [&](const std::string& method, const std::string& path, const std::string& body, const std::string& ts,
                  const std::string& sig) {
    std::string cmd = "curl -s -X " + method + " -H 'X-API-Key: " + k.Key + "' -H 'X-Timestamp: " + ts +
                      "' -H 'X-Signature: " + sig + "' ";
    if (!body.empty()) cmd += "-H 'Content-Type: application/json' --data-binary '" + body + "' ";
    return RunShell(cmd + "'" + base + path + "'");
  };

  const std::string ts = std::to_string(Now());
  const std::string sig = OpenSSLSignature(k.Secret, ts + "GET" + "/extapi/meta/v1/key");
  ASSERT_EQ(sig.size(), 64u);
  auto key_info = json::Parse(curl("GET", "/extapi/meta/v1/key", "", ts, sig));
  ASSERT_TRUE(key_info.ok());
  EXPECT_EQ((*key_info)["result"], true);
  EXPECT_EQ((*key_info)["data"]["name"], "test key");

  const std::string body = R"({"n":1})";
  const std::string post_sig = OpenSSLSignature(k.Secret, ts + "POST" + "/extapi/notes/v1/echo" + body);
  EXPECT_EQ(json::Parse(curl("POST", "/extapi/notes/v1/echo", body, ts, post_sig))->value("result", false), true);
  auto replay = json::Parse(curl("POST", "/extapi/notes/v1/echo", body, ts, post_sig));
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(*replay, (json::Value{{"result", false}, {"data", "replayed request"}, {"code", 1009}}));

  const std::string old = std::to_string(Now() - 301);
  auto stale = json::Parse(curl("GET", "/extapi/meta/v1/key", "", old,
                                OpenSSLSignature(k.Secret, old + "GET" + "/extapi/meta/v1/key")));
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ(*stale, (json::Value{{"result", false}, {"data", "Invalid or expired timestamp"}, {"code", 1009}}));
  (void)app_.Shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace extapitest
