// Live candle subscriptions in the running test edition, on SQLite and
// PostgreSQL: the owner's market proxy records the fake exchange's BTC-USD,
// the owner subscribes through the route, a browser socket of the same
// device (npm ws) receives each "ohlcv-update"; unsubscribing and the
// device's socket going away each end the subscription on the proxy and
// its pump; a user without a market-proxy connection is refused before any
// stream opens.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appcore/registry.hpp"
#include "apps/market_proxy/app.hpp"
#include "apps/market_proxy/engine.hpp"
#include "datasrc/core/connection.hpp"
#include "db/store.hpp"
#include "support/run_process.hpp"
#include "support/served_edition.hpp"
#include "testedition/fake_exchange.hpp"
#include "zelk5/yqv/app/app.hpp"
#include "zelk5/yqv/helpers/proxy.hpp"
#include "zelk5/yqv/served/venue.hpp"

namespace {

namespace fs = std::filesystem;
namespace yqv = zelk5::yqv;

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds most) {
  const auto until = std::chrono::steady_clock::now() + most;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

class StreamServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    first_ = global::Time::Now().Unix() / 60 * 60 - 30 * 60;
    // Flat one-minute history for the proxy's back-fill.
    venue_->ohlcv = [this](const datasrc::core::Command&) {
      json::Value out = json::Value::array();
      const std::int64_t now = global::Time::Now().Unix() / 60 * 60;
      for (std::int64_t t = first_; t < now; t += 60) {
        out.push_back({{"openTime", t}, {"open", "5"}, {"high", "6"}, {"low", "4"}, {"close", "5"}, {"volume", "1"}});
      }
      return datasrc::core::Response{.Result = true, .Data = out};
    };
    ::setenv("NODE_PATH", (std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules").c_str(), 1);
    change_program_ = yqv::testing::OfferingVenue(venue_);
    StartEdition("yqvstream");
    if (IsSkipped() || HasFatalFailure()) return;
    owner_ = &SignUp("trader@example.com", "trader");
    uid_ = UserID("trader@example.com");
    ASSERT_NE(uid_, 0U);
    work_ = server_->Dir() / "client";
    fs::create_directories(work_);
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }
  std::string Csrf() {
    auto doc = json::Value::parse(owner_->Send("GET", "/crumb").body, nullptr, false);
    return doc.is_object() ? doc["data"].value("crumb", "") : "";
  }
  json::Value Call(testsupport::RawClient& c, const char* method, const std::string& path,
                   const json::Value& body = nullptr) {
    auto res = c.Send(method, "/api/zelk5_yqv" + path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(res.status, 200) << path << " " << res.body;
    return json::Value::parse(res.body, nullptr, false);
  }
  std::shared_ptr<concurrency::Channel<datasrc::core::StreamData>> Upstream() {
    std::lock_guard lk(venue_->mu);
    return venue_->upstreams.empty() ? nullptr : venue_->upstreams.back();
  }
  market_proxy::Engine* ProxyEngine() {
    auto app = std::dynamic_pointer_cast<market_proxy::MarketProxy>(apps::Get()->GetEnabled("market_proxy", uid_));
    return app ? app->GetEngine() : nullptr;
  }
  yqv::app::StreamManager& Streams() {
    auto app = std::dynamic_pointer_cast<yqv::app::YqvApp>(apps::Get()->GetEnabled("zelk5_yqv", uid_));
    EXPECT_NE(app, nullptr);
    return app->Streams();
  }

  std::shared_ptr<testedition::FakeExchangeScript> venue_ = std::make_shared<testedition::FakeExchangeScript>();
  testsupport::RawClient* owner_ = nullptr;
  std::uint64_t uid_ = 0;
  std::int64_t first_ = 0;
  fs::path work_;
};

TEST_P(StreamServed, TheDevicesSocketGetsEachCandleUntilUnsubscribeOrDisconnect) {
  const std::string modules = std::string(TERMINAL_SOURCE_DIR) + "/deps/node-ws/node_modules";
  if (!fs::exists("/usr/bin/node") || !fs::exists(modules + "/ws/package.json")) {
    GTEST_SKIP() << "node or the npm ws package is missing (scripts/install-deps.sh)";
  }
  // Enabling the strategy app switches the market proxy on for the owner.
  ASSERT_FALSE(apps::Get()->Enable("zelk5_yqv", uid_));
  auto conn = yqv::helpers::GetMarketProxyConnID(uid_);
  ASSERT_TRUE(conn.ok() && *conn != 0);
  datasrc::core::Connection venue{.Label = "venue", .UserID = uid_, .Type = "builtin", .Service = "venue",
                                  .Category = "cex"};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), venue));
  yqv::global::Account account{.UserID = uid_, .ConnectionID = venue.ID, .AccountCurrency = "USD"};
  ASSERT_FALSE(db::MainDB().Insert(account));
  plugin_common::trading::Market market;
  market.Symbol = "BTC-USD";
  market.AssetType = "spot";
  const std::string key = yqv::helpers::YqvProxySymbol(account.ID, market);
  const json::Value cfg = {{"symbol", key},
                           {"connectionId", venue.ID},
                           {"market", {{"symbol", "BTC-USD"}, {"base", "BTC"}, {"quote", "USD"}, {"assetType", "spot"}}},
                           {"startDate", global::Time::FromUnix(first_).UTC().String()},
                           {"enabled", true}};
  auto saved = testsupport::RunProcess({"/usr/bin/curl", "-s", "-H", "Cookie: " + owner_->CookieHeader(), "-H",
                                        "X-CSRF-Token: " + Csrf(), "-F", "config=" + cfg.dump(),
                                        Base() + "/api/market_proxy/config/save"});
  ASSERT_EQ(json::Value::parse(saved.out, nullptr, false)["result"], true) << saved.out;
  std::shared_ptr<concurrency::Channel<datasrc::core::StreamData>> up;
  ASSERT_TRUE(WaitFor([&] { return (up = Upstream()) != nullptr; }, std::chrono::seconds(60)));
  market_proxy::Engine* engine = ProxyEngine();
  ASSERT_NE(engine, nullptr);
  const std::string proxy_key = key + "-1m";

  // The owner's browser socket on the same device as the owner's requests.
  const fs::path pushes = work_ / "pushes.jsonl";
  auto peer = std::async(std::launch::async, [&] {
    return testsupport::RunProcess({"/usr/bin/timeout", "150", "/usr/bin/node",
                                    std::string(TERMINAL_SOURCE_DIR) + "/tests/zelk5/yqv/served/stream_peer.js",
                                    "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/echo",
                                    owner_->CookieHeader(), "999", pushes.string()});
  });
  auto lines = [&] {
    std::ifstream f(pushes);
    std::vector<json::Value> out;
    for (std::string line; std::getline(f, line);) {
      if (line != "JOINED") out.push_back(json::Value::parse(line, nullptr, false));
    }
    return out;
  };
  auto joined = [&] {
    std::ifstream f(pushes);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str().find("JOINED") != std::string::npos;
  };
  ASSERT_TRUE(WaitFor(joined, std::chrono::seconds(30)));

  const json::Value request = {{"symbol", "BTC-USD"}, {"accountId", account.ID}, {"assetType", "spot"},
                               {"timeframe", "1m"}};
  auto candle = [](std::int64_t at, const char* close) {
    return datasrc::core::StreamData{.StreamID = "up",
                                     .Data = {{"openTime", at}, {"open", "5"}, {"high", "7"}, {"low", "4"},
                                              {"close", close}, {"volume", "2"}}};
  };
  const std::int64_t now = global::Time::Now().Unix() / 60 * 60;

  // 1. Subscribe; a candle of the venue reaches the browser.
  json::Value sub = Call(*owner_, "POST", "/ohlcv/subscribe", request);
  ASSERT_EQ(sub["result"], true) << sub.dump();
  const std::string first = sub["data"].value("subscriptionId", "");
  EXPECT_EQ(sub["data"]["message"], "OHLCV stream subscription created");
  EXPECT_EQ(engine->SubscriberCount(proxy_key), 1U);
  json::Value status = Call(*owner_, "GET", "/ohlcv/status");
  EXPECT_EQ(status["data"]["count"], 1);
  EXPECT_EQ(status["data"]["subscriptions"][0]["subscriptionId"], first);
  EXPECT_EQ(status["data"]["subscriptions"][0]["exchange"], "conn_" + std::to_string(*conn));
  ASSERT_TRUE(WaitFor([&] {
    (void)up->TrySend(candle(now, "6"));
    return !lines().empty();
  }, std::chrono::seconds(30)));
  json::Value got = lines().front();
  EXPECT_EQ(got["subscriptionId"], first);
  EXPECT_EQ(got["symbol"], "BTC-USD");
  EXPECT_EQ(got["timeframe"], "1m");
  EXPECT_EQ(got["connId"], *conn);
  EXPECT_EQ(got["data"]["close"], "6");
  EXPECT_EQ(got["marketInfo"]["base"], "BTC") << got.dump();

  // 2. Unsubscribe: the proxy's subscriber and the pump are gone.
  json::Value gone = Call(*owner_, "POST", "/ohlcv/unsubscribe", {{"subscriptionId", first}});
  EXPECT_EQ(gone["data"]["message"], "Successfully unsubscribed") << gone.dump();
  EXPECT_TRUE(WaitFor([&] { return engine->SubscriberCount(proxy_key) == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(Streams().WaitPumpsDone(std::chrono::seconds(10)));
  json::Value again = Call(*owner_, "POST", "/ohlcv/unsubscribe", {{"subscriptionId", first}});
  EXPECT_EQ(again["code"], 1018);
  EXPECT_EQ(again["data"], "Subscription not found") << again.dump();

  // 3. Subscribe again; the candle that makes the browser close its socket
  // arrives, and the device's going away ends the subscription.
  json::Value second = Call(*owner_, "POST", "/ohlcv/subscribe", request);
  ASSERT_EQ(second["result"], true) << second.dump();
  ASSERT_EQ(engine->SubscriberCount(proxy_key), 1U);
  ASSERT_TRUE(WaitFor([&] {
    (void)up->TrySend(candle(now + 60, "999"));
    return peer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }, std::chrono::seconds(30)));
  EXPECT_EQ(peer.get().status, 0);
  EXPECT_TRUE(WaitFor([&] { return engine->SubscriberCount(proxy_key) == 0; }, std::chrono::seconds(10)));
  EXPECT_TRUE(Streams().WaitPumpsDone(std::chrono::seconds(10)));
  EXPECT_EQ(Streams().Count(), 0U);
  EXPECT_EQ(Call(*owner_, "GET", "/ohlcv/status")["data"]["count"], 0);
  const auto all = lines();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back()["subscriptionId"], second["data"]["subscriptionId"]);
  for (const auto& p : all) {
    const bool mine = p["subscriptionId"] == first || p["subscriptionId"] == second["data"]["subscriptionId"];
    EXPECT_TRUE(mine) << p.dump();
  }
}

TEST_P(StreamServed, RefusalsOfTheRoutes) {
  ASSERT_FALSE(apps::Get()->Enable("zelk5_yqv", uid_));
  // Without a market-proxy connection (removed here) nothing is opened.
  auto conn = yqv::helpers::GetMarketProxyConnID(uid_);
  ASSERT_TRUE(conn.ok() && *conn != 0);
  ASSERT_TRUE(db::MainDB().Exec("DELETE FROM datasrc_connections WHERE id = ?", {*conn}).ok());
  struct Case {
    const char* path;
    json::Value body;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/ohlcv/subscribe", {{"symbol", "BTC-USD"}, {"timeframe", "1m"}}, 1009,
       "market_proxy datasource connection not found"},
      {"/ohlcv/unsubscribe", {{"subscriptionId", ""}}, 1009, "SubscriptionId is required"},
      {"/ohlcv/unsubscribe", {{"subscriptionId", "ohlcv_x"}}, 1018, "Subscription not found"},
  };
  for (const auto& c : cases) {
    json::Value got = Call(*owner_, "POST", c.path, c.body);
    EXPECT_EQ(got["result"], false) << c.path << " " << got.dump();
    EXPECT_EQ(got["code"], c.code) << c.path << " " << got.dump();
    EXPECT_EQ(got["data"], c.message) << c.path << " " << got.dump();
  }
  // A body without the required symbol fails validation.
  auto bad = owner_->Send("POST", "/api/zelk5_yqv/ohlcv/subscribe", R"({"timeframe":"1m"})");
  json::Value doc = json::Value::parse(bad.body, nullptr, false);
  EXPECT_TRUE(bad.status == 400 || doc["code"] == 1009) << bad.status << " " << bad.body;
  EXPECT_EQ(Streams().Count(), 0U);
  EXPECT_EQ(Call(*owner_, "GET", "/ohlcv/status")["data"]["count"], 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, StreamServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
