// The built-in source "market_proxy" through the data-source manager, over
// a running engine and a store holding the last five hours of minutes: the
// command table, getOHLCV's parameters, windows, sorting and closed flags
// (as JSON and as typed candles), the stream form and its sharing, and the
// disabled answer.

#include <gtest/gtest.h>

#include <set>

#include "apps/market_proxy/datasource.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "engine_fixture.hpp"

namespace mptest {
namespace {

using namespace std::chrono_literals;

class ProxySourceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    now_ = global::Time::FromSys(clock_.Now()).Unix();
    // 2024-01-02 19:00 .. 2024-01-03 00:00, one candle a minute, close = minutes after 19:00.
    for (std::int64_t i = 0; i <= 300; ++i) {
      store_->QueueCandle(C("BTC", now_ - 300 * 60 + i * 60, "1", "2", "0.5", std::to_string(i), "1"));
    }
    store_->Flush();
    market_proxy::Engine* engine = &Engine();
    manager_->Registry().RegisterBuiltIn(
        "market_proxy",
        [engine](const core::Connection& c) -> global::Result<core::DataSourcePtr> {
          return core::DataSourcePtr(std::make_shared<market_proxy::ProxyDataSource>(c, *engine));
        },
        [] { return std::vector<core::ConfigField>{}; },
        {.Service = "market_proxy", .Name = "Market Proxy", .Category = "cex"});
    core::Connection c{.Label = "Market Proxy", .UserID = 2, .Type = "builtin", .Service = "market_proxy",
                       .Category = "cex"};
    ASSERT_FALSE(core::InsertConnection(db::MainDB(), c));
    proxy_conn_ = c.ID;
  }

  void StartBTC() {
    ASSERT_FALSE(Engine().AddProxy(Cfg("BTC", now_ - 30)));
    ASSERT_TRUE(StateIs("BTC", market_proxy::kStateReady));
  }
  core::Response Send(const std::string& name, json::Value params = json::Value::object(), bool typed = false) {
    return manager_->Request(context::Background(), proxy_conn_,
                             {.Name = name, .Params = std::move(params), .TypedCandles = typed});
  }
  static std::string T(std::int64_t unix) { return global::Time::FromUnix(unix).UTC().String(); }

  std::int64_t now_ = 0;
  std::uint64_t proxy_conn_ = 0;
};

TEST_P(ProxySourceTest, WithNoProxyRunningEveryCommandIsRefused) {
  for (const char* name : {"getTimeframes", "getMarkets", "getOHLCV", "ohlcvStream", "nope"}) {
    SCOPED_TRACE(name);
    auto r = Send(name);
    EXPECT_FALSE(r.Result);
    EXPECT_EQ(r.Error, "market_proxy app is currently disabled");
  }
}

TEST_P(ProxySourceTest, MarketsListEveryRegisteredProxyUnderItsSymbol) {
  StartBTC();
  ASSERT_FALSE(Engine().AddProxy(Cfg("BAD", 0)));  // no start date: ERROR
  ASSERT_TRUE(StateIs("BAD", market_proxy::kStateError));
  auto r = Send("getMarkets");
  ASSERT_TRUE(r.Result) << r.Error;
  ASSERT_EQ(r.Data.size(), 2u);
  std::set<std::string> labels;
  for (const auto& m : r.Data) {
    labels.insert(m.value("label", ""));
    EXPECT_EQ(m.value("symbol", ""), "BTC-USD");
  }
  EXPECT_EQ(labels, (std::set<std::string>{"BAD", "BTC"}));

  struct Case {
    json::Value params;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{json::Value::object(), "symbol parameter is required"},
                                         {{{"symbol", " "}}, "symbol parameter is required"},
                                         {{{"symbol", 5}}, "symbol parameter is required"},
                                         {{{"symbol", "btc"}}, "market not found"},
                                         {{{"symbol", "BTC"}}, ""}}) {
    SCOPED_TRACE(c.params.dump());
    auto m = Send("getMarket", c.params);
    EXPECT_EQ(m.Error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(m.Data.value("label", ""), "BTC");
    }
  }
  auto tf = Send("getTimeframes");
  ASSERT_TRUE(tf.Result);
  ASSERT_EQ(tf.Data.size(), 1u);
  EXPECT_EQ(tf.Data[0].value("value", 0), 1);
  EXPECT_EQ(tf.Data[0].value("unit", ""), "m");
  EXPECT_EQ(Send("watchTicker").Error, "unknown command: watchTicker");
}

TEST_P(ProxySourceTest, GetOHLCVEdgeCases) {
  StartBTC();
  ASSERT_FALSE(Engine().AddProxy(Cfg("BAD", 0)));
  ASSERT_TRUE(StateIs("BAD", market_proxy::kStateError));
  const json::Value btc = {{"symbol", "BTC"}};
  struct Case {
    std::string name;
    json::Value params;
    std::string error;                // empty: success
    std::vector<std::int64_t> times;  // open times answered, in order (first, last) when count > 2
    std::size_t count = 0;
  };
  const std::int64_t n = now_;
  const std::vector<Case> cases = {
      {"no market", {{"timeframe", "1m"}}, "market parameter is required"},
      {"market not an object", {{"market", "BTC"}, {"timeframe", "1m"}}, "market parameter is required"},
      {"blank symbol", {{"market", {{"symbol", "  "}}}, {"timeframe", "1m"}}, "market.symbol parameter is required"},
      {"no timeframe", {{"market", btc}}, "timeframe parameter is required"},
      {"unknown symbol", {{"market", {{"symbol", "ETH"}}}, {"timeframe", "1m"}, {"limit", 5}}, "market not found"},
      {"proxy in error", {{"market", {{"symbol", "BAD"}}}, {"timeframe", "1m"}, {"limit", 5}}, "proxy is in ERROR state"},
      {"bad timeframe", {{"market", btc}, {"timeframe", "1x"}, {"limit", 5}}, "invalid timeframe: "},
      {"neither start nor limit", {{"market", btc}, {"timeframe", "1m"}}, "startTime parameter is required (or provide limit)"},
      {"limit text x is no limit", {{"market", btc}, {"timeframe", "1m"}, {"limit", "x"}}, "startTime parameter is required (or provide limit)"},
      {"sort up", {{"market", btc}, {"timeframe", "1m"}, {"limit", 5}, {"sort", "up"}}, "sort must be 'asc' or 'desc'"},
      {"limit alone: newest first", {{"market", btc}, {"timeframe", "1m"}, {"limit", 5}}, "", {n, n - 240}, 5},
      {"limit and asc: the same window oldest first", {{"market", btc}, {"timeframe", "1m"}, {"limit", 5}, {"sort", "asc"}}, "", {n - 420, n - 180}, 5},
      {"ASC and a blank", {{"market", btc}, {"timeframe", "1m"}, {"limit", 5}, {"sort", "ASC "}}, "", {n - 420, n - 180}, 5},
      {"limit as the text 12", {{"market", btc}, {"timeframe", "1m"}, {"limit", " 12"}}, "", {n, n - 11 * 60}, 12},
      {"limit as a double", {{"market", btc}, {"timeframe", "1m"}, {"limit", 3.9}}, "", {n, n - 120}, 3},
      {"negative limit with a start", {{"market", btc}, {"timeframe", "1m"}, {"limit", -4}, {"startTime", T(n - 600)}}, "", {n - 600, n}, 11},
      {"start and end bound the range", {{"market", btc}, {"timeframe", "1m"}, {"startTime", T(n - 600)}, {"endTime", T(n - 300)}}, "", {n - 600, n - 300}, 6},
      {"an unparsable start counts as absent", {{"market", btc}, {"timeframe", "1m"}, {"startTime", "yesterday"}, {"limit", 2}}, "", {n, n - 60}, 2},
      {"start inside an hour opens at the hour", {{"market", btc}, {"timeframe", "1h"}, {"startTime", T(n - 133 * 60)}}, "", {n - 3 * 3600, n}, 4},
      {"limit on aggregated candles", {{"market", btc}, {"timeframe", "1h"}, {"limit", 2}}, "", {n, n - 3600}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send("getOHLCV", c.params);
    // Asked for typed candles: the same failure, or the records the JSON
    // answer decodes to, handed over without a JSON list.
    auto typed = Send("getOHLCV", c.params, /*typed=*/true);
    if (!c.error.empty()) {
      EXPECT_FALSE(r.Result);
      EXPECT_EQ(r.Error.substr(0, c.error.size()), c.error);
      EXPECT_FALSE(typed.Result);
      EXPECT_EQ(typed.Error, r.Error);
      continue;
    }
    ASSERT_TRUE(r.Result) << r.Error;
    ASSERT_TRUE(r.Data.is_array());
    ASSERT_EQ(r.Data.size(), c.count);
    EXPECT_EQ(r.Data.front().value("openTime", 0), c.times[0]);
    EXPECT_EQ(r.Data.back().value("openTime", 0), c.times[1]);
    EXPECT_FALSE(r.Candles);
    ASSERT_TRUE(typed.Result) << typed.Error;
    ASSERT_TRUE(typed.Candles);
    EXPECT_TRUE(typed.Data.is_null());
    EXPECT_EQ(typed.Candles->Records(), datasrc::helpers::exchange::DecodeOHLCV(r.Data));
  }
}

TEST_P(ProxySourceTest, RecordsAreClosedOnlyOnceTheirPeriodEnded) {
  StartBTC();
  auto r = Send("getOHLCV", {{"market", {{"symbol", "BTC"}}}, {"timeframe", "1h"}, {"limit", 2}});
  ASSERT_TRUE(r.Result) << r.Error;
  ASSERT_EQ(r.Data.size(), 2u);
  EXPECT_FALSE(r.Data[0].value("isClosed", false));  // the hour from 00:00 is still running
  EXPECT_TRUE(r.Data[1].value("isClosed", false));
  EXPECT_EQ(r.Data[1].value("open", ""), "1");  // texts as stored
  EXPECT_EQ(r.Data[1].value("close", ""), "299");  // 23:59
  auto empty = Send("getOHLCV", {{"market", {{"symbol", "BTC"}}}, {"timeframe", "1m"}, {"startTime", T(now_ + 3600)},
                                 {"endTime", T(now_ + 7200)}});
  ASSERT_TRUE(empty.Result);
  EXPECT_EQ(empty.Data, json::Value::array());
}

TEST_P(ProxySourceTest, StreamsAreSharedAndRefusedForBrokenProxies) {
  StartBTC();
  ASSERT_FALSE(Engine().AddProxy(Cfg("BAD", 0)));
  ASSERT_TRUE(StateIs("BAD", market_proxy::kStateError));
  EXPECT_EQ(Send("ohlcvStream", {{"market", {{"symbol", "BTC"}}}}).Error, "market.symbol and timeframe required");
  EXPECT_EQ(Send("ohlcvStream", {{"market", {{"symbol", ""}}}, {"timeframe", "1m"}}).Error,
            "market.symbol and timeframe required");
  EXPECT_EQ(Send("ohlcvStream", {{"market", {{"symbol", "ETH"}}}, {"timeframe", "1m"}}).Error, "market not found");
  auto bad = manager_->Subscribe(proxy_conn_, {.Name = "ohlcvStream",
                                               .Params = {{"market", {{"symbol", "BAD"}}}, {"timeframe", "1m"}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Text().find("proxy is in ERROR state"), std::string::npos) << bad.error().Text();

  const core::Command cmd{.Name = "ohlcvStream", .Params = {{"market", {{"symbol", "BTC"}}}, {"timeframe", "5m"}}};
  auto a = manager_->Subscribe(proxy_conn_, cmd);
  auto b = manager_->Subscribe(proxy_conn_, cmd);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  ASSERT_TRUE(b.ok()) << b.error().Text();
  EXPECT_EQ(Engine().SubscriberCount("BTC-5m"), 1u);  // one engine subscription for both consumers
  Push(Upstream(), UpCandle(now_, "777", "2"));
  for (auto* q : {&a->first, &b->first}) {
    auto item = (*q)->Receive(context::WithTimeout(context::Background(), 10s, clk::Real()).first);
    ASSERT_TRUE(item.ok());
    EXPECT_EQ(item->Data.value("openTime", 0), now_);  // the 00:00 bucket of 5m
    EXPECT_EQ(item->Data.value("close", ""), "777");
  }
  manager_->Unsubscribe(proxy_conn_, a->second, a->first);
  manager_->Unsubscribe(proxy_conn_, b->second, b->first);
  EXPECT_TRUE(WaitUntil([&] { return Engine().SubscriberCount("BTC-5m") == 0; }));

  // A proxy still backfilling serves its stream.
  script_->fail_next = {"down"};
  ASSERT_FALSE(Engine().AddProxy(Cfg("SLOW")));
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(script_->mu);
    return script_->fail_next.empty();
  }));
  EXPECT_EQ(Engine().GetProxyState("SLOW").first, market_proxy::kStateBackfilling);
  market_proxy::ProxyDataSource direct({}, Engine());
  auto slow = direct.HandleCommand(context::Background(),
                                   {.Name = "ohlcvStream", .Params = {{"market", {{"symbol", "SLOW"}}}, {"timeframe", "1m"}}});
  EXPECT_TRUE(slow.Result) << slow.Error;
  ASSERT_NE(slow.Stream, nullptr);
  slow.Stream->Cancel();
  EXPECT_TRUE(slow.Stream->Channel->Closed());
}

INSTANTIATE_TEST_SUITE_P(Engines, ProxySourceTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
}  // namespace mptest
