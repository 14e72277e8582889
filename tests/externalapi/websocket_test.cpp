#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

#include "extapi_fixture.hpp"
#include "support/wait_until.hpp"
#include "web/ws_client.hpp"

namespace extapitest {
namespace {

using externalapi::APIKey;
using externalapi::WSConnection;

// What the endpoint's callbacks saw, in order, with a wait for the next
// event (callbacks run on the server's worker threads).
class Journal {
 public:
  void Add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  /// Waits until `e` has been recorded `times` times.
  bool WaitFor(const std::string& e, int times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5),
                        [&] { return std::count(events_.begin(), events_.end(), e) >= times; });
  }
  int Count(const std::string& e) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(events_.begin(), events_.end(), e));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class WebSocketTest : public GatewayTest {
 protected:
  void SetUp() override {
    GatewayTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Declare("/stream", 2);
    Declare("/other", 2);
    Declare("/open", 2, /*auth=*/false);
    Mount();
    auto port = app_.Listen("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Text();
    base_ = "ws://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    (void)app_.Shutdown(std::chrono::seconds(2));
    GatewayTest::TearDown();
  }

  void Declare(const std::string& path, int max_conns, bool auth = true) {
    auto cfg = externalapi::WSConfig{
        .MaxConnectionsPerKey = max_conns,
        .MaxSubscriptionsPerConn = 3,
        .MessageRateLimit = std::make_shared<externalapi::RateLimitConfig>(externalapi::RateLimitConfig{10, 20, ""})};
    ASSERT_FALSE(externalapi::Register()
                     .AppWithIDs("feed_app", "feed")
                     .WS(path)
                     .Scope("feed.read")
                     .Version("v1")
                     .RateLimit(50, 50, auth ? "api_key" : "ip")
                     .RequireAuth(auth)
                     .WSConfig(cfg)
                     .WSConnectHandler([this](WSConnection& c) -> global::Error {
                       if (refuse_connect_) return global::Error::New("not today");
                       journal_.Add("connect:" + std::to_string(c.MaxSubs));
                       return {};
                     })
                     .WSMessageHandler([this](WSConnection& c, std::string_view msg) -> global::Error {
                       journal_.Add("message");
                       std::lock_guard lock(c.WriteMu);
                       c.RawConn->Send("echo:" + std::string(msg));
                       return {};
                     })
                     .WSDisconnectHandler([this](WSConnection&) { journal_.Add("disconnect"); })
                     .Build());
  }

  /// Opens a connection signed through the query parameters.
  global::Result<std::unique_ptr<web::WsClient>> Open(const APIKey& k, const std::string& path = "/stream") {
    std::string full = "/extapi/feed/v1" + path;
    std::string ts = std::to_string(Now());
    std::string sig = global::SignHMAC(k.Secret, ts, "GET", full, "");
    return web::WsClient::Connect(base_ + full + "?apiKey=" + k.Key + "&timestamp=" + ts + "&signature=" + sig);
  }

  /// The upgrade request through the chain without a socket: the checks
  /// before the upgrade answer it.
  web::TestResponse PlainUpgrade(const APIKey& k) {
    return Send(k, {.target = "/extapi/feed/v1/stream"});
  }

  Journal journal_;
  std::atomic<bool> refuse_connect_{false};
  std::string base_;
};

TEST_P(WebSocketTest, QueryOrHeaderCredentialsOpenAConnection) {
  APIKey k = NewKey({"feed.read"});
  auto c = Open(k);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  ASSERT_TRUE(journal_.WaitFor("connect:3"));
  ASSERT_TRUE((*c)->Send("hi"));
  auto got = (*c)->Receive(std::chrono::seconds(5));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->data, "echo:hi");
  EXPECT_EQ(m_->Sockets().GetConnectionCount("feed:WS:/stream", k.ID), 1);

  std::string ts = std::to_string(Now());
  auto by_header = web::WsClient::Connect(
      base_ + "/extapi/feed/v1/stream",
      {.headers = {{"X-API-Key", k.Key},
                   {"X-Timestamp", ts},
                   {"X-Signature", global::SignHMAC(k.Secret, ts, "GET", "/extapi/feed/v1/stream", "")}}});
  ASSERT_TRUE(by_header.ok()) << by_header.error().Text();
  ASSERT_TRUE(journal_.WaitFor("connect:3", 2));

  // With the key header present the query is not consulted.
  web::TestRequest bare{.target = "/extapi/feed/v1/stream?apiKey=x&timestamp=" + ts + "&signature=y"};
  bare.headers = {{"X-API-Key", k.Key}};
  ExpectRefused(web::TestClient(app_).Do(bare), 1009,
                "Missing authentication headers (X-API-Key, X-Timestamp, X-Signature)");

  (*c)->Close();
  ASSERT_TRUE(journal_.WaitFor("disconnect"));
  // The registry drops the connection right after its disconnect callback.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return m_->Sockets().GetConnectionCount("feed:WS:/stream", k.ID) == 1; }));
}

TEST_P(WebSocketTest, ConnectionLimitPerKeyWithOverride) {
  APIKey k = NewKey({"feed.read"});
  auto a = Open(k);
  auto b = Open(k);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(journal_.WaitFor("connect:3", 2));

  auto refused = PlainUpgrade(k);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.Header("Retry-After"), "60");
  EXPECT_EQ(json::Parse(refused.body).value(), (json::Value{{"error", "maximum connections (2) exceeded"}}));
  EXPECT_FALSE(Open(k).ok());

  auto stats = m_->Limits().InboundStats();
  auto row = std::find_if(stats.begin(), stats.end(), [](const auto& s) { return s.Name == "/extapi/feed/v1/stream"; });
  ASSERT_NE(row, stats.end());
  EXPECT_EQ(row->Kind, "ws-conns");
  EXPECT_EQ(row->Limit, "2 per key");
  EXPECT_EQ(row->Busiest, "test key");
  EXPECT_EQ(row->BusiestValue, "2/2");
  EXPECT_TRUE(row->AtCap);
  EXPECT_EQ(row->Rejected, 2);

  // An endpoint-wide override raises the limit for the next upgrade only.
  externalapi::WSRateLimitOverride o{.EndpointKey = "feed:WS:/stream", .MaxConnections = 5};
  ASSERT_FALSE(db::MainDB().Insert(o));
  auto c = Open(k);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  auto eff = m_->Sockets().GetEffectiveWSConfig(*m_->Gate().GetEndpoint("feed:WS:/stream"));
  ASSERT_TRUE(eff.has_value());
  EXPECT_EQ(*eff, (json::Value{{"maxConnectionsPerKey", 5},
                               {"maxSubscriptionsPerConn", 3},
                               {"messageRateLimit", {{"rps", 10.0}, {"burst", 20}}},
                               {"pingInterval", 30},
                               {"pongTimeout", 60}}));
}

// Many upgrades of one key at once: the count and the check are one step,
// so no more than the limit ever open, however the attempts interleave.
TEST_P(WebSocketTest, SimultaneousUpgradesOfOneKeyStayWithinTheLimit) {
  APIKey k = NewKey({"feed.read"});
  constexpr int kAttempts = 16;
  std::vector<std::unique_ptr<web::WsClient>> clients(kAttempts);
  std::latch start(kAttempts);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAttempts; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto c = Open(k);
        if (c.ok()) clients[i] = std::move(*c);
      });
    }
  }
  ASSERT_TRUE(journal_.WaitFor("connect:3", 2));
  const auto opened = std::count_if(clients.begin(), clients.end(), [](const auto& c) { return c && c->IsOpen(); });
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(journal_.Count("connect:3"), 2);
  EXPECT_EQ(m_->Sockets().GetConnectionCount("feed:WS:/stream", k.ID), 2);

  // Closing them gives the places back.
  for (auto& c : clients)
    if (c) c->Close();
  ASSERT_TRUE(journal_.WaitFor("disconnect", 2));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return m_->Sockets().GetConnectionCount("feed:WS:/stream", k.ID) == 0; }));
  // The registry drops the place right after the connection: poll for the
  // first new upgrade, the second and third are then decided exactly.
  std::unique_ptr<web::WsClient> again;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto c = Open(k);
    if (c.ok()) again = std::move(*c);
    return again != nullptr;
  }));
  auto second = Open(k);
  EXPECT_TRUE(second.ok());
  EXPECT_EQ(PlainUpgrade(k).status, 429);
}

// A place is given back on every way an upgrade can end: refused by the
// endpoint after the handshake, or passed by the gate without a socket.
TEST_P(WebSocketTest, PlacesComeBackWhenAnUpgradeGoesNoFurther) {
  APIKey k = NewKey({"feed.read"});
  refuse_connect_ = true;
  for (int i = 0; i < 3; ++i) {
    auto c = Open(k);
    ASSERT_TRUE(c.ok()) << i << ": " << c.error().Text();
    // The server closes it after giving the place back.
    EXPECT_TRUE((*c)->Receive(std::chrono::seconds(5)).error().Is(global::errs::kClosed)) << i;
  }
  refuse_connect_ = false;
  // Past the gate, a request without the upgrade headers is answered 426.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(PlainUpgrade(k).status, 426) << i;

  auto a = Open(k);
  auto b = Open(k);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(PlainUpgrade(k).status, 429);
}

TEST_P(WebSocketTest, UnauthenticatedUpgradeIsRefused) {
  auto r = Plain("/extapi/feed/v1/open");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(json::Parse(r.body).value(), (json::Value{{"error", "authentication required"}}));
}

TEST_P(WebSocketTest, MessagesOverTheBucketAreDroppedAndBinaryIgnored) {
  APIKey k = NewKey({"feed.read"});
  auto c = Open(k);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(journal_.WaitFor("connect:3"));
  (*c)->Send("binary", web::WsType::kBinary);
  for (int i = 0; i < 25; ++i) ASSERT_TRUE((*c)->Send(std::to_string(i)));
  // The fake clock stands still: exactly the burst gets through.
  for (int i = 0; i < 20; ++i) {
    auto got = (*c)->Receive(std::chrono::seconds(5));
    ASSERT_TRUE(got.ok()) << i;
    EXPECT_EQ(got->data, "echo:" + std::to_string(i));
  }
  EXPECT_TRUE((*c)->Receive(std::chrono::milliseconds(300)).error().Is(global::errs::kTimeout));
  EXPECT_EQ(journal_.Count("message"), 20);
  EXPECT_TRUE((*c)->IsOpen());
}

TEST_P(WebSocketTest, RefusedConnectIsNeitherCountedNorDisconnected) {
  APIKey k = NewKey({"feed.read"});
  refuse_connect_ = true;
  auto c = Open(k);
  ASSERT_TRUE(c.ok());  // the handshake completes before OnConnect runs
  auto end = (*c)->Receive(std::chrono::seconds(5));
  EXPECT_TRUE(end.error().Is(global::errs::kClosed)) << end.error().Text();
  EXPECT_EQ(m_->Sockets().GetConnectionCount("feed:WS:/stream", k.ID), 0);
  EXPECT_EQ(journal_.Count("disconnect"), 0);
}

TEST_P(WebSocketTest, ClosingAKeyEndsItsConnectionsEverywhere) {
  APIKey k = NewKey({"feed.read"});
  APIKey other = NewKey({"feed.read"});
  auto a = Open(k, "/stream");
  auto b = Open(k, "/other");
  auto c = Open(other, "/stream");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  ASSERT_TRUE(journal_.WaitFor("connect:3", 3));

  m_->Sockets().PushToAPIKeyConnections(k.ID, json::Value{{"type", "key_scopes_changed"}});
  EXPECT_EQ((*a)->Receive(std::chrono::seconds(5))->data, R"({"type":"key_scopes_changed"})");
  EXPECT_EQ((*b)->Receive(std::chrono::seconds(5))->data, R"({"type":"key_scopes_changed"})");

  EXPECT_EQ(m_->Sockets().CloseByAPIKey(k.ID), 2);
  ASSERT_TRUE(journal_.WaitFor("disconnect", 2));
  EXPECT_EQ(m_->Sockets().GetConnectionCount("feed:WS:/stream", k.ID), 0);
  EXPECT_EQ(m_->Sockets().GetConnectionCount("feed:WS:/other", k.ID), 0);
  EXPECT_EQ(m_->Sockets().BusiestKey("feed:WS:/other").name, "");
  EXPECT_EQ(m_->Sockets().GetConnectionCount("feed:WS:/stream", other.ID), 1);
  EXPECT_EQ(m_->Sockets().CloseByAPIKey(k.ID), 0);
  EXPECT_EQ(journal_.Count("disconnect"), 2);

  // Deleting a key closes what it still has open.
  EXPECT_FALSE(m_->Keys().DeleteAPIKey(other.ID));
  EXPECT_TRUE(journal_.WaitFor("disconnect", 3));
}

INSTANTIATE_TEST_SUITE_P(Engines, WebSocketTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace extapitest
