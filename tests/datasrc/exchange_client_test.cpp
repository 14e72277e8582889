// The typed exchange client and order moves through the real manager, with
// a scripted source that records every command it is sent and answers from
// a table: parameter maps, decoding by the records' keys, failure texts, the
// stream forwarder, and both move paths.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datasrc/datasrc.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "connections_fixture.hpp"
#include "db/db_fixture.hpp"
#include "db/schema.hpp"
#include "enc/enc.hpp"
#include "global/ext_error.hpp"
#include "global/mapstruct.hpp"
#include "events/bus.hpp"

namespace {

namespace core = datasrc::core;
namespace hx = datasrc::helpers::exchange;
using core::Command;
using core::Connection;
using core::Response;

struct Script {
  std::mutex mu;
  std::vector<Command> seen;
  std::map<std::string, Response> answers;
  std::vector<std::string> features;
  std::shared_ptr<concurrency::Channel<core::StreamData>> upstream;

  std::vector<std::string> Names() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& c : seen) out.push_back(c.Name);
    return out;
  }
  Command Last(const std::string& name) {
    std::lock_guard lk(mu);
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->Name == name) return *it;
    }
    return {};
  }
};

class ScriptedSource final : public core::DataSource {
 public:
  explicit ScriptedSource(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::vector<core::ConfigField> GetConfigFields() override { return {}; }
  global::Result<std::vector<std::string>> GetFeatures() override { return s_->features; }
  Response HandleCommand(const context::Context&, const Command& cmd) override {
    std::lock_guard lk(s_->mu);
    s_->seen.push_back(cmd);
    if (cmd.Name == "ohlcvStream") {
      s_->upstream = std::make_shared<concurrency::Channel<core::StreamData>>(10);
      Response r{.Result = true};
      r.Stream = std::make_shared<pluginmgr::types::StreamHandle>();
      r.Stream->Channel = s_->upstream;
      r.Stream->Cancel = [up = s_->upstream] { up->Close(); };
      return r;
    }
    auto it = s_->answers.find(cmd.Name);
    return it == s_->answers.end() ? pluginmgr::types::FailureResponse("no answer") : it->second;
  }
  global::Error Shutdown() override { return {}; }

 private:
  std::shared_ptr<Script> s_;
};

Response Ok(json::Value data) { return Response{.Result = true, .Data = std::move(data)}; }

constexpr std::uint64_t kOwner = 1;

class ExchangeClientTest : public datasrctest::ConnectionsTest {
 protected:
  void SetUp() override {
    ConnectionsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::filesystem::create_directories(Home() / "datasrc");
    auto m = datasrc::DataSourceManager::New({.data_dir = (Home() / "datasrc").string()});
    ASSERT_TRUE(m.ok()) << m.error().Text();
    manager_ = *m;
    datasrc::SetManager(manager_);
    manager_->Registry().RegisterBuiltIn(
        "scripted", [s = script_](const Connection&) -> global::Result<core::DataSourcePtr> {
          return core::DataSourcePtr(std::make_shared<ScriptedSource>(s));
        },
        [] { return std::vector<core::ConfigField>{}; }, {.Service = "scripted", .Name = "S", .Category = "cex"});
    Connection c{.Label = "x", .UserID = kOwner, .Type = "builtin", .Service = "scripted", .Category = "cex"};
    ASSERT_FALSE(core::InsertConnection(db::MainDB(), c));
    id_ = c.ID;
  }
  void TearDown() override {
    datasrc::SetManager(nullptr);
    if (manager_) (void)manager_->Shutdown();
    manager_.reset();
    ConnectionsTest::TearDown();
  }

  hx::Market Btc() const {
    hx::Market m;
    m.Symbol = "BTC/USDT";
    m.AssetType = "perp";
    return m;
  }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<datasrc::DataSourceManager> manager_;
  std::uint64_t id_ = 0;
};

TEST_P(ExchangeClientTest, ParameterMapsHoldExactlyTheRecordsKeys) {
  script_->answers["getOrders"] = Ok(json::Value::object());
  script_->answers["getBalances"] = Ok(json::Value::object());
  script_->answers["getOHLCV"] = Ok(json::Value::array());
  const hx::ExchangeDataSrc ex({.UserID = kOwner, .ConnectionID = id_});
  ASSERT_TRUE(ex.GetOrders(false).ok());
  EXPECT_EQ(script_->Last("getOrders").Params, (json::Value{{"openOnly", false}}));
  ASSERT_TRUE(ex.GetBalances({}).ok());
  EXPECT_EQ(script_->Last("getBalances").Params, json::Value::object());

  hx::GetOHLCVParams p{.Market = Btc(), .Timeframe = "1m", .StartTime = global::Time::FromUnix(1'700'000'000)};
  ASSERT_TRUE(ex.GetOHLCV(context::Background(), p).ok());
  const json::Value sent = script_->Last("getOHLCV").Params;
  EXPECT_EQ(sent["timeframe"], "1m");
  EXPECT_EQ(sent["market"]["symbol"], "BTC/USDT");
  EXPECT_EQ(sent["startTime"], "2023-11-14T22:13:20Z");
  EXPECT_FALSE(sent.contains("endTime"));
  EXPECT_FALSE(sent.contains("limit"));
}

TEST_P(ExchangeClientTest, AnswersAreDecodedByTheRecordsKeys) {
  script_->answers["getMarkets"] = Ok(json::Value::array(
      {json::Value{{"symbol", "BTC/USDT"}, {"base", "BTC"}, {"quote", "USDT"}}, 7, "text"}));
  script_->answers["getOrders"] = Ok(
      {{"scopes", {{"spot", {{"orders", {{{"order_id", "o-9"}, {"executed_quantity", "0.5"}}}}}}}}});
  script_->answers["getPositions"] = Ok({{"fetchedAt", "2024-01-02T03:04:05Z"},
                                         {"scopes", {{"futures", {{"scopeId", "main"}}}}}});
  script_->answers["getAccount"] = Ok(json::Value::array());
  script_->answers["getOHLCV"] = Ok(json::Value::array(
      {json::Value{{"openTime", 60}, {"close", "2"}}, json::Value{{"openTime", "120"}, {"close", "3"}}, 5}));
  const hx::ExchangeDataSrc ex({.UserID = kOwner, .ConnectionID = id_});

  const auto markets = ex.GetMarkets();
  ASSERT_EQ(markets.size(), 1u);
  EXPECT_EQ(markets[0].Base, "BTC");

  auto orders = ex.GetOrders(true);
  ASSERT_TRUE(orders.ok()) << orders.error().Text();
  ASSERT_EQ(orders->Scopes.at("spot").Orders.size(), 1u);
  EXPECT_EQ(orders->Scopes.at("spot").Orders[0].OrderID, "o-9");
  EXPECT_EQ(orders->Scopes.at("spot").Orders[0].ExecutedQuantity, "0.5");

  auto positions = ex.GetPositions({"futures"});
  ASSERT_TRUE(positions.ok()) << positions.error().Text();
  EXPECT_EQ(positions->Scopes.at("futures").ScopeID, "main");
  EXPECT_EQ(positions->FetchedAt, global::Time::FromUnix(1'704'164'645));

  EXPECT_EQ(ex.GetAccount({}).error().Text(), "unexpected account response type");
  auto candles = ex.GetOHLCV(context::Background(), {.Market = Btc(), .Timeframe = "1m"});
  ASSERT_TRUE(candles.ok());
  ASSERT_EQ(candles->size(), 2u);
  EXPECT_EQ((*candles)[1].OpenTime, 120);  // digits in text, read leniently
}

// List elements are read the way an option map is read into a record: each
// candle and market must come out as global::MapToStruct makes it, also
// where keys differ in case, values need weak typing or a field fails.
TEST_P(ExchangeClientTest, ListElementsDecodeAsOptionMapsDo) {
  json::Value deep = json::Value::array();
  for (int i = 0; i < 600; ++i) deep = json::Value::array({deep});
  struct Case {
    const char* name;
    json::Value candle;
    std::int64_t open_time;
    std::string open;
  };
  const std::vector<Case> cases = {
      {"exact key before a folded one", {{"OpenTime", 5}, {"openTime", 6}, {"open", "1.5"}}, 5, "1.5"},
      {"first folded key in key order", {{"opentime", 8}, {"OPENTIME", 7}, {"OPEN", "2"}}, 7, "2"},
      {"a null exact key is skipped", {{"OpenTime", nullptr}, {"openTime", 9}}, 0, ""},
      {"weak texts from numbers and booleans", {{"open", 1.5}, {"close", true}, {"volume", 12}}, 0, "1.5"},
      {"integers from text and floats", {{"openTime", "120"}, {"high", 2.9}}, 120, ""},
      {"fraction dropped", {{"openTime", 2.9}}, 2, ""},
      {"a failing field ends the read", {{"openTime", "x12"}, {"open", "1"}}, 0, ""},
      {"later fields fail after earlier ones", {{"open", "4"}, {"high", "5"}, {"isClosed", "bogus"}}, 0, "4"},
      {"unsigned out of range", {{"openTime", 18446744073709551615ULL}, {"open", "1"}}, 0, ""},
      {"too deep: nothing read", {{"openTime", 3}, {"open", "1"}, {"extra", deep}}, 0, ""},
      {"nested but shallow", {{"openTime", 3}, {"extra", {{"a", 1}}}}, 3, ""},
      {"flags from numbers and text", {{"isClosed", 1}, {"openTime", 4}}, 4, ""},
      {"flags from text", {{"IsClosed", "true"}, {"openTime", -4}}, -4, ""},
  };
  json::Value list = json::Value::array();
  for (const auto& c : cases) list.push_back(c.candle);
  list.push_back("not an object");
  list.push_back(nullptr);
  script_->answers["getOHLCV"] = Ok(list);
  const json::Value market_list = json::Value::array(
      {json::Value{{"Symbol", "A"}, {"symbol", "B"}, {"BASE", "X"}}, json::Value{{"symbol", 7}, {"quote", "Q"}}});
  script_->answers["getMarkets"] = Ok(market_list);
  const hx::ExchangeDataSrc ex({.UserID = kOwner, .ConnectionID = id_});

  auto candles = ex.GetOHLCV(context::Background(), {.Market = Btc(), .Timeframe = "1m"});
  ASSERT_TRUE(candles.ok()) << candles.error().Text();
  ASSERT_EQ(candles->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    hx::OHLCVRecord want;
    (void)global::MapToStruct(cases[i].candle, want);
    EXPECT_EQ((*candles)[i], want) << cases[i].name;
    EXPECT_EQ((*candles)[i].OpenTime, cases[i].open_time) << cases[i].name;
    EXPECT_EQ((*candles)[i].Open, cases[i].open) << cases[i].name;
  }
  EXPECT_EQ((*candles)[3].Close, "1");
  EXPECT_EQ((*candles)[3].Volume, "12");
  EXPECT_EQ((*candles)[7].High, "5");
  EXPECT_TRUE((*candles)[11].IsClosed);
  EXPECT_TRUE((*candles)[12].IsClosed);

  const auto markets = ex.GetMarkets();
  ASSERT_EQ(markets.size(), 2u);
  for (std::size_t i = 0; i < markets.size(); ++i) {
    hx::Market want;
    (void)global::MapToStruct(market_list[i], want);
    EXPECT_EQ(markets[i], want) << i;
  }
  EXPECT_EQ(markets[0].Symbol, "B");  // the option-map key is "symbol"
  EXPECT_EQ(markets[0].Base, "X");
  EXPECT_EQ(markets[1].Symbol, "7");
  EXPECT_EQ(markets[1].Quote, "Q");
}

TEST_P(ExchangeClientTest, FailedAnswersNameTheOperation) {
  script_->answers["getOrders"] = pluginmgr::types::FailureResponse("validation failed: nope");
  const hx::ExchangeDataSrc ex({.UserID = kOwner, .ConnectionID = id_});
  EXPECT_EQ(ex.GetOrders(false).error().Text(), "failed to fetch orders: validation failed: nope");
  EXPECT_EQ(ex.CancelOrders({.Market = Btc()}).error().Text(), "failed to cancel orders: no answer");
  EXPECT_TRUE(ex.GetMarkets().empty());
  datasrc::SetManager(nullptr);
  EXPECT_EQ(ex.GetOrders(false).error().Text(), "failed to fetch orders: datasrc not initialized");
  EXPECT_TRUE(ex.GetMarkets().empty());
}

TEST_P(ExchangeClientTest, StreamForwardsCandlesThenUnsubscribesAndCloses) {
  const hx::ExchangeDataSrc ex({.UserID = kOwner, .ConnectionID = id_});
  auto [c, cancel] = context::WithCancel(context::Background());
  auto out = ex.OHLCVStream(c, {.Market = Btc(), .Timeframe = "1m"});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  std::shared_ptr<concurrency::Channel<core::StreamData>> up;
  {
    std::lock_guard lk(script_->mu);
    up = script_->upstream;
  }
  ASSERT_TRUE(up);
  ASSERT_FALSE(up->Send({.StreamID = "s", .Data = {{"openTime", "oops"}}}, context::Background()));
  ASSERT_FALSE(up->Send({.StreamID = "s", .Data = {{"openTime", "60"}, {"close", "2"}}}, context::Background()));
  auto first = (*out)->Receive(context::Background());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Data["openTime"], 60);  // the undecodable one was dropped
  EXPECT_EQ(first->Data["close"], "2");
  cancel();
  // The consumer reads to the close; the shared stream loses its only
  // subscriber and its upstream is cancelled.
  while ((*out)->Receive(context::Background()).ok()) {
  }
  auto closed = up->Send({.StreamID = "s"}, context::Background());
  for (int i = 0; i < 200 && !closed; ++i) {
    std::this_thread::yield();
    closed = up->Send({.StreamID = "s"}, context::Background());
  }
  EXPECT_TRUE(closed);
}

TEST_P(ExchangeClientTest, StoppingTheCandleStreamsEndsTheirForwardersAsTheirContextsEndWould) {
  const hx::ExchangeDataSrc ex({.UserID = kOwner, .ConnectionID = id_});
  // Nothing ends this stream but the stop.
  auto out = ex.OHLCVStream(context::Background(), {.Market = Btc(), .Timeframe = "1m"});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  std::shared_ptr<concurrency::Channel<core::StreamData>> up;
  {
    std::lock_guard lk(script_->mu);
    up = script_->upstream;
  }
  ASSERT_TRUE(up);
  ASSERT_FALSE(up->Send({.StreamID = "s", .Data = {{"openTime", "60"}, {"close", "2"}}}, context::Background()));
  auto first = (*out)->Receive(context::Background());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Data["close"], "2");

  hx::StopCandleStreams();
  // The forwarder has returned: its queue is closed and its subscription gone.
  EXPECT_TRUE((*out)->Closed());
  EXPECT_FALSE((*out)->Receive(context::Background()).ok());
  auto closed = up->Send({.StreamID = "s"}, context::Background());
  for (int i = 0; i < 200 && !closed; ++i) {
    std::this_thread::yield();
    closed = up->Send({.StreamID = "s"}, context::Background());
  }
  EXPECT_TRUE(closed);

  // A stream opened after the stop forwards again.
  auto again = ex.OHLCVStream(context::Background(), {.Market = Btc(), .Timeframe = "1m"});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  {
    std::lock_guard lk(script_->mu);
    up = script_->upstream;
  }
  ASSERT_TRUE(up);
  ASSERT_FALSE(up->Send({.StreamID = "s", .Data = {{"openTime", "120"}, {"close", "3"}}}, context::Background()));
  auto next = (*again)->Receive(context::Background());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->Data["close"], "3");
  hx::StopCandleStreams();
  EXPECT_TRUE((*again)->Closed());
}

// ---- moves ----

hx::MoveOrderParams Move(hx::Market m, std::string type, std::string side = "sell", std::string remaining = "2") {
  hx::MoveOrderParams p{.Market = std::move(m), .NewPrice = "101.5"};
  p.Order.OrderID = "old";
  p.Order.Type = std::move(type);
  p.Order.Side = std::move(side);
  p.Order.Quantity = "5";
  p.Order.RemainingQuantity = std::move(remaining);
  return p;
}

TEST_P(ExchangeClientTest, NativeModifySetsThePriceOrTheTrigger) {
  script_->features = {"modifyOrders"};
  const hx::ExchangeDataSrc ex({.UserID = kOwner, .ConnectionID = id_});
  struct Case {
    const char* type;
    const char* key;
    json::Value answer;
    hx::MoveResult want;
  };
  const Case cases[] = {
      {"stop_limit", "price", {{"results", {{{"order", {{"order_id", "old"}}}}}}}, {.OrderID = "old"}},
      {"take_profit_limit", "triggerPrice", {{"results", {{{"order", {{"order_id", "new"}}}}}}},
       {.OrderID = "new", .Replaced = true}},
      {"limit", "price", {{"results", {{{"success", true}}}}}, {.OrderID = "old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    script_->answers["modifyOrders"] = Ok(c.answer);
    auto r = ex.MoveOrder(Move(Btc(), c.type));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(*r, c.want);
    const json::Value sent = script_->Last("modifyOrders").Params;
    EXPECT_EQ(sent["orders"][0], (json::Value{{"orderId", "old"}, {c.key, "101.5"}}));
    EXPECT_EQ(sent["market"]["symbol"], "BTC/USDT");
  }
  script_->answers["modifyOrders"] = Ok({{"results", {{{"error", "too far"}}}}});
  EXPECT_EQ(ex.MoveOrder(Move(Btc(), "limit")).error().Text(), "modify of order old failed: too far");
  script_->answers["modifyOrders"] = Ok({{"results", json::Value::array()}});
  EXPECT_EQ(ex.MoveOrder(Move(Btc(), "limit")).error().Text(), "modify of order old returned no result");
  script_->answers["modifyOrders"] = pluginmgr::types::FailureResponse("venue down");
  EXPECT_EQ(ex.MoveOrder(Move(Btc(), "limit")).error().Text(), "failed to modify order old: venue down");
}

TEST_P(ExchangeClientTest, CancelAndReplaceWithoutNativeModify) {
  const hx::ExchangeDataSrc ex({.UserID = kOwner, .ConnectionID = id_});
  script_->answers["cancelOrders"] = Ok({{"results", {{{"success", false}}}}});  // no error text: cancelled
  script_->answers["createOrders"] = Ok({{"results", {{{"success", true}, {"order", {{"order_id", "n1"}}}}}}});
  auto r = ex.MoveOrder(Move(Btc(), "take_profit_limit"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r, (hx::MoveResult{.OrderID = "n1", .Replaced = true}));
  EXPECT_EQ(script_->Names(), (std::vector<std::string>{"cancelOrders", "createOrders"}));
  EXPECT_EQ(script_->Last("cancelOrders").Params["ids"], (json::Value{"old"}));
  const json::Value order = script_->Last("createOrders").Params["orders"][0];
  EXPECT_EQ(order["type"], "take_profit_market");
  EXPECT_EQ(order["side"], "sell");
  EXPECT_EQ(order["quantity"], "2");
  EXPECT_EQ(order["takeProfitPrice"], "101.5");
  EXPECT_EQ(order["reduceOnly"], true);
  EXPECT_FALSE(order.contains("price"));
  EXPECT_FALSE(script_->Last("createOrders").Params.contains("cancelGroupOnFailure"));

  script_->answers["createOrders"] = Ok({{"results", {{{"success", false}, {"error", "insufficient margin"}}}}});
  EXPECT_EQ(ex.MoveOrder(Move(Btc(), "limit")).error().Text(), "replacement order rejected: insufficient margin");
  script_->answers["createOrders"] = Ok({{"results", {{{"success", true}}}}});
  EXPECT_EQ(ex.MoveOrder(Move(Btc(), "limit")).error().Text(), "replacement order returned no order ID");
  script_->answers["cancelOrders"] = Ok({{"results", {{{"error", "unknown order"}}}}});
  EXPECT_EQ(ex.MoveOrder(Move(Btc(), "limit")).error().Text(), "cancel of order old failed: unknown order");
}

TEST_P(ExchangeClientTest, NothingIsSentForFilledOrUnmoveableOrders) {
  const hx::ExchangeDataSrc ex({.UserID = kOwner, .ConnectionID = id_});
  for (const char* remaining : {"0", "0.000", "abc"}) {
    auto r = ex.MoveOrder(Move(Btc(), "limit", "buy", remaining));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, (hx::MoveResult{.FilledDuringMove = true})) << remaining;
  }
  for (const char* type : {"market", "trailing_stop"}) {
    EXPECT_EQ(ex.MoveOrder(Move(Btc(), type)).error().Text(), std::string("unsupported order type for move: ") + type);
  }
  EXPECT_TRUE(script_->Names().empty());
  // Empty remaining: the whole quantity moves.
  auto repl = hx::BuildReplacementOrder("5", Move(Btc(), "stop_limit", "buy", ""));
  ASSERT_TRUE(repl.ok());
  EXPECT_EQ(repl->Type, "stop_market");
  EXPECT_EQ(repl->StopPrice, "101.5");
  EXPECT_TRUE(repl->ReduceOnly);
}

// A client on behalf of a user who does not own the connection reaches
// nothing: not the source, not the answers its owner's calls left in the
// cache, not its stream. An unknown connection is refused alike.
TEST_P(ExchangeClientTest, AnotherUsersClientReachesNothingOfTheConnection) {
  script_->answers["getMarkets"] =
      Response{.Result = true, .Data = json::Value::array({{{"symbol", "BTC/USDT"}}}), .CacheForSeconds = 60};
  script_->answers["getOrders"] = Ok(json::Value::object());
  script_->answers["getOHLCV"] = Ok(json::Value::array());
  const hx::ExchangeDataSrc owner({.UserID = kOwner, .ConnectionID = id_});
  ASSERT_EQ(owner.GetMarkets().size(), 1u);  // now in the cache
  const std::size_t before = script_->Names().size();

  struct Case {
    const char* name;
    hx::Target target;
  };
  const Case cases[] = {
      {"another user", {.UserID = kOwner + 1, .ConnectionID = id_}},
      {"no user", {.UserID = 0, .ConnectionID = id_}},
      {"unknown connection", {.UserID = kOwner, .ConnectionID = id_ + 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const hx::ExchangeDataSrc ex(c.target);
    EXPECT_TRUE(ex.GetMarkets().empty()) << "the cached answer was served";
    auto orders = ex.GetOrders(false);
    ASSERT_FALSE(orders.ok());
    EXPECT_EQ(orders.error().Text(),
              global::Sprintf("failed to fetch orders: connection %d not found", c.target.ConnectionID));
    EXPECT_FALSE(ex.GetOHLCV(context::Background(), {.Market = Btc(), .Timeframe = "1m"}).ok());
    auto stream = ex.OHLCVStream(context::Background(), {.Market = Btc(), .Timeframe = "1m"});
    ASSERT_FALSE(stream.ok());
    const global::ExtError* refused = global::AsExtError(stream.error());
    ASSERT_NE(refused, nullptr) << stream.error().Text();
    EXPECT_EQ(refused->Code, global::kCodeNotFound);
    EXPECT_EQ(refused->UserMessage, "Connection not found");
  }
  EXPECT_EQ(script_->Names().size(), before) << "a refused command reached the source";
  EXPECT_EQ(manager_->Actors().StreamCount(id_), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, ExchangeClientTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
