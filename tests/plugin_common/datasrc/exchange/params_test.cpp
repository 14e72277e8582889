#include "plugin_common/datasrc/exchange/params.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "golden.hpp"
#include "plugin_common/utils/map_parsing.hpp"

namespace plugin_common::exchange {
namespace {

json::Value J(std::string_view text) {
  auto parsed = json::Parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? *parsed : json::Value();
}

std::string Text(const global::Error& err) { return err ? err.Text() : std::string(); }

constexpr const char* kSix = "spot, perpetual, futures, option, inverse_perpetual, inverse_futures";

trading::Market Spot() {
  trading::Market m;
  m.Symbol = "BTC-USD";
  m.AssetType = "spot";
  return m;
}

CreateOrderParams MarketBuy() {
  CreateOrderParams o;
  o.Market = Spot();
  o.Side = "buy";
  o.Type = "market";
  o.Quantity = "0.5";
  return o;
}

// One row per message of CreateOrdersParams.Validate, in step order, with
// the valid neighbours. The failing order sits at position 1 behind a valid
// one, so the position printed is checked too.
TEST(CreateOrdersValidate, EveryMessage) {
  auto with = [](std::function<void(CreateOrderParams&)> change) {
    CreateOrderParams o = MarketBuy();
    change(o);
    return o;
  };
  struct Case {
    const char* name;
    CreateOrderParams order;
    std::string want;
  } cases[] = {
      {"market buy", with([](auto&) {}), ""},
      {"close position needs no quantity",
       with([](auto& o) {
         o.Quantity.clear();
         o.ClosePosition = true;
       }),
       ""},
      {"quote quantity alone", with([](auto& o) {
         o.Quantity.clear();
         o.QuoteQuantity = "100";
       }),
       ""},
      {"empty symbol", with([](auto& o) { o.Market.Mut().Symbol.clear(); }), "orders[1].market.symbol is required"},
      {"blank symbol is not trimmed", with([](auto& o) { o.Market.Mut().Symbol = " "; }), ""},
      {"empty asset type", with([](auto& o) { o.Market.Mut().AssetType = ""; }),
       std::string("orders[1].market.assetType is required and must be one of ") + kSix + " (got \"\")"},
      {"asset type case", with([](auto& o) { o.Market.Mut().AssetType = "Spot"; }),
       std::string("orders[1].market.assetType is required and must be one of ") + kSix + " (got \"Spot\")"},
      {"no side", with([](auto& o) { o.Side.clear(); }), "orders[1].side is required"},
      {"unknown side", with([](auto& o) { o.Side = "unknown"; }), "orders[1].side is required"},
      {"no type", with([](auto& o) { o.Type.clear(); }), "orders[1].type is required"},
      {"unknown type", with([](auto& o) { o.Type = "unknown"; }), "orders[1].type is required"},
      {"no quantity", with([](auto& o) { o.Quantity.clear(); }),
       "orders[1].quantity or orders[1].quoteQuantity is required"},
      {"limit without price", with([](auto& o) { o.Type = "limit"; }),
       "orders[1].price is required for type limit"},
      {"stop_limit reports the price first", with([](auto& o) { o.Type = "stop_limit"; }),
       "orders[1].price is required for type stop_limit"},
      {"take_profit_limit without price", with([](auto& o) { o.Type = "take_profit_limit"; }),
       "orders[1].price is required for type take_profit_limit"},
      {"stop without trigger", with([](auto& o) { o.Type = "stop"; }),
       "orders[1].triggerPrice or orders[1].stopPrice is required for type stop"},
      {"stop_market with stop price", with([](auto& o) {
         o.Type = "stop_market";
         o.StopPrice = "90";
       }),
       ""},
      {"stop_limit with price and trigger", with([](auto& o) {
         o.Type = "stop_limit";
         o.Price = "91";
         o.TriggerPrice = "90";
       }),
       ""},
      {"stop_market without trigger", with([](auto& o) { o.Type = "stop_market"; }),
       "orders[1].triggerPrice or orders[1].stopPrice is required for type stop_market"},
      {"take_profit without trigger", with([](auto& o) { o.Type = "take_profit"; }),
       "orders[1].triggerPrice or orders[1].takeProfitPrice is required for type take_profit"},
      {"take_profit_market with its price", with([](auto& o) {
         o.Type = "take_profit_market";
         o.TakeProfitPrice = "120";
       }),
       ""},
      {"take_profit_market with a stop price only", with([](auto& o) {
         o.Type = "take_profit_market";
         o.StopPrice = "120";
       }),
       "orders[1].triggerPrice or orders[1].takeProfitPrice is required for type take_profit_market"},
      {"trailing stop without distance", with([](auto& o) { o.Type = "trailing_stop"; }),
       "orders[1].trailingAmount or orders[1].trailingPercent is required for type trailing_stop"},
      {"trailing stop by percent", with([](auto& o) {
         o.Type = "trailing_stop";
         o.TrailingPercent = "1.5";
       }),
       ""},
      {"both trailing distances on a market order", with([](auto& o) {
         o.TrailingAmount = "10";
         o.TrailingPercent = "1";
       }),
       "orders[1] sets both trailingAmount and trailingPercent; set exactly one"},
      {"gtd without expiry", with([](auto& o) { o.TimeInForce = "gtd"; }),
       "orders[1].expireTime is required for timeInForce gtd"},
      {"gtd with expiry", with([](auto& o) {
         o.TimeInForce = "gtd";
         o.ExpireTime = "2025-01-01T00:00:00Z";
       }),
       ""},
      {"expiry with GTD in capitals", with([](auto& o) {
         o.TimeInForce = "GTD";
         o.ExpireTime = "2025-01-01T00:00:00Z";
       }),
       "orders[1].expireTime requires timeInForce gtd"},
      {"expiry without time in force", with([](auto& o) { o.ExpireTime = "2025-01-01T00:00:00Z"; }),
       "orders[1].expireTime requires timeInForce gtd"},
      {"unknown trigger source", with([](auto& o) { o.TriggerSource = "Mark"; }),
       "orders[1].triggerSource \"Mark\" is unknown (want last, mark or index)"},
      {"known trigger source", with([](auto& o) { o.TriggerSource = "index"; }), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CreateOrdersParams p{.Orders = {MarketBuy(), tc.order}};
    EXPECT_EQ(Text(p.Validate()), tc.want);
  }
  EXPECT_EQ(Text(CreateOrdersParams{}.Validate()), "orders is required");
  // The group flag is the venue's business, not checked here.
  EXPECT_EQ(Text(CreateOrdersParams{.Orders = {MarketBuy()}, .CancelGroupOnFailure = true}.Validate()), "");
}

// One row per message of the other Validate operations.
TEST(ParamsValidate, EveryMessage) {
  auto market = [](const char* symbol, const char* asset_type) {
    trading::Market m;
    m.Symbol = symbol;
    m.AssetType = asset_type;
    return m;
  };
  const ModifyOrderParams price_change{.OrderID = "o-1", .Price = "10"};
  struct Case {
    const char* name;
    std::function<global::Error()> run;
    std::string want;
  } cases[] = {
      {"cancel: nothing at all is valid", [] { return CancelOrdersParams{}.Validate(); }, ""},
      {"cancel: ids with a blank symbol",
       [&] { return CancelOrdersParams{.Market = market("  ", "spot"), .IDs = {"1"}}.Validate(); },
       "market.symbol is required"},
      {"cancel: symbol without ids needs a known asset type",
       [&] { return CancelOrdersParams{.Market = market("BTC-USD", "")}.Validate(); },
       std::string("market.assetType is required and must be one of ") + kSix + " (got \"\")"},
      {"cancel: ids, symbol and asset type",
       [&] { return CancelOrdersParams{.Market = market("BTC-USD", "futures"), .IDs = {"1"}}.Validate(); }, ""},
      {"modify: blank symbol",
       [&] { return ModifyOrdersParams{.Market = market(" ", "spot"), .Orders = {price_change}}.Validate(); },
       "market.symbol is required"},
      {"modify: unknown asset type",
       [&] { return ModifyOrdersParams{.Market = market("X", "swap"), .Orders = {price_change}}.Validate(); },
       std::string("market.assetType is required and must be one of ") + kSix + " (got \"swap\")"},
      {"modify: no orders", [&] { return ModifyOrdersParams{.Market = market("X", "spot")}.Validate(); },
       "orders is required"},
      {"modify: blank order id",
       [&] {
         return ModifyOrdersParams{.Market = market("X", "spot"),
                                   .Orders = {price_change, ModifyOrderParams{.OrderID = " ", .Quantity = "1"}}}
             .Validate();
       },
       "orders[1].orderId is required"},
      {"modify: nothing to change",
       [&] {
         return ModifyOrdersParams{.Market = market("X", "spot"), .Orders = {ModifyOrderParams{.OrderID = "o"}}}
             .Validate();
       },
       "orders[0] must modify at least one of price, triggerPrice or quantity"},
      {"modify: trigger price alone",
       [&] {
         return ModifyOrdersParams{.Market = market("X", "spot"),
                                   .Orders = {ModifyOrderParams{.OrderID = "o", .TriggerPrice = "1"}}}
             .Validate();
       },
       ""},
      {"getMarket: neither symbol nor address", [] { return GetMarketParams{}.Validate(); },
       "symbol or address is required"},
      {"getMarket: address alone", [] { return GetMarketParams{.Address = "0xabc"}.Validate(); }, ""},
      {"getMarket: unknown asset type",
       [] { return GetMarketParams{.Symbol = "BTC", .AssetType = "SPOT"}.Validate(); },
       std::string("assetType \"SPOT\" is unknown (want one of ") + kSix + ")"},
      {"getOHLCV: no timeframe", [&] { return GetOHLCVParams{.Market = market("", "")}.Validate(); },
       "timeframe is required"},
      {"getOHLCV: no symbol", [&] { return GetOHLCVParams{.Market = market("", ""), .Timeframe = "1h"}.Validate(); },
       "market.symbol is required"},
      {"getOHLCV: empty asset type passes",
       [&] { return GetOHLCVParams{.Market = market("BTC-USD", ""), .Timeframe = "1h"}.Validate(); }, ""},
      {"getOHLCV: Spot in capitals",
       [&] { return GetOHLCVParams{.Market = market("BTC-USD", "Spot"), .Timeframe = "1h"}.Validate(); },
       std::string("market.assetType \"Spot\" is unknown (want one of ") + kSix + ")"},
      {"ohlcvStream: no timeframe", [&] { return OHLCVStreamParams{.Market = market("BTC", "spot")}.Validate(); },
       "timeframe is required"},
      {"ohlcvStream: blank symbol is not trimmed",
       [&] { return OHLCVStreamParams{.Market = market(" ", "spot"), .Timeframe = "1m"}.Validate(); }, ""},
      {"ohlcvStream: unknown asset type",
       [&] { return OHLCVStreamParams{.Market = market("BTC", "x\"y"), .Timeframe = "1m"}.Validate(); },
       std::string("market.assetType \"x\\\"y\" is unknown (want one of ") + kSix + ")"},
      {"account queries always pass", [] { return GetAccountParams{.Scopes = {"nonsense"}}.Validate(); }, ""},
      {"orders query always passes", [] { return GetOrdersParams{}.Validate(); }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Text(tc.run()), tc.want);
  }
}

// One row per message of ParseCreateOrdersParams.
TEST(ParseCreateOrdersParams, EveryMessage) {
  const std::string order = R"({"market":{"symbol":"BTC-USD","assetType":"spot"},"side":"buy","type":"market",
                                "quantity":"0.5"})";
  struct Case {
    const char* name;
    std::string params;
    std::string want;
  } cases[] = {
      {"valid", R"({"orders":[)" + order + "]}", ""},
      {"first unknown key in sorted order", R"({"zeta":1,"alpha":2,"orders":[]})",
       "unknown createOrders parameter \"alpha\""},
      {"flag not a boolean", R"({"orders":[],"cancelGroupOnFailure":"true"})",
       "cancelGroupOnFailure must be a boolean"},
      {"orders missing", R"({})", "orders must be a list"},
      {"orders an object", R"({"orders":{"0":{}}})", "orders must be a list"},
      {"not an object inside", R"({"orders":[)" + order + R"(,5]})", "orders[1] must be an object"},
      {"capital Q refused before decoding", R"({"orders":[{"Quantity":"1"}]})",
       "orders[0]: unknown field \"Quantity\""},
      {"first unknown order key in sorted order", R"({"orders":[)" + order + R"(,{"zz":1,"bb":2,"side":"buy"}]})",
       "orders[1]: unknown field \"bb\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = ParseCreateOrdersParams(J(tc.params));
    EXPECT_EQ(res.ok() ? "" : res.error().Text(), tc.want);
  }
  // A decoding failure is wrapped with its position and stays reachable.
  auto bad = ParseCreateOrdersParams(J(R"({"orders":[{"side":"buy","type":"market","reduceOnly":"maybe"}]})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text().rfind("orders[0]: failed to parse map into struct: ", 0), 0u) << bad.error().Text();
  EXPECT_EQ(bad.error().Unwrap().Text().rfind("failed to parse map into struct: ", 0), 0u);
  // The declared requirements of an order are checked while decoding.
  auto no_side = ParseCreateOrdersParams(J(R"({"orders":[{"type":"market"}]})"));
  ASSERT_FALSE(no_side.ok());
  EXPECT_EQ(no_side.error().Text().rfind("orders[0]: validation failed: ", 0), 0u) << no_side.error().Text();
}

TEST(ParseCreateOrdersParams, DecodesEveryKeyWeakly) {
  auto res = ParseCreateOrdersParams(J(R"({"cancelGroupOnFailure":true,"orders":[{
      "market":{"symbol":"ETH-PERP","assetType":"perpetual","pricePrecision":"2"},
      "side":"sell","type":"stop_limit","quantity":1.25,"quoteQuantity":"10","price":"2500",
      "triggerPrice":"2490","stopPrice":"2495","takeProfitPrice":"2300","trailingAmount":"5",
      "trailingPercent":"0.5","activationPrice":"2510","timeInForce":"gtd","reduceOnly":true,
      "postOnly":"true","closePosition":false,"triggerSource":"mark","expireTime":"2025-01-01T00:00:00Z",
      "clientOrderId":42,"groupId":"g","positionSide":"short","extra":{"stp":"cn","leverage":3}}, {}]})"));
  // {} decodes but has no side: the declared requirement refuses it.
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Text().rfind("orders[1]: validation failed: ", 0), 0u) << res.error().Text();

  res = ParseCreateOrdersParams(J(R"({"cancelGroupOnFailure":true,"orders":[{
      "market":{"symbol":"ETH-PERP","assetType":"perpetual","pricePrecision":"2"},
      "side":"sell","type":"stop_limit","quantity":1.25,"price":"2500","postOnly":"true","clientOrderId":42,
      "extra":{"stp":"cn","leverage":3}}]})"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_TRUE(res->CancelGroupOnFailure);
  ASSERT_EQ(res->Orders.size(), 1u);
  const auto& o = res->Orders[0];
  EXPECT_EQ(o.Market->Symbol, "ETH-PERP");
  EXPECT_EQ(o.Market->PricePrecision, 2);
  EXPECT_EQ(o.Quantity, "1.25");
  EXPECT_TRUE(o.PostOnly);
  EXPECT_EQ(o.ClientOrderID, "42");
  EXPECT_EQ(json::Dump(json::Value(o.Extra)), R"({"leverage":3,"stp":"cn"})");
}

TEST(AcceptedOrderKeys, AreTheTwentyTwoOrderKeys) {
  const std::set<std::string, std::less<>> want = {
      "market",         "side",          "type",          "quantity",        "quoteQuantity",  "price",
      "triggerPrice",   "stopPrice",     "takeProfitPrice", "trailingAmount", "trailingPercent", "activationPrice",
      "timeInForce",    "reduceOnly",    "postOnly",      "closePosition",   "triggerSource",  "expireTime",
      "clientOrderId",  "groupId",       "positionSide",  "extra"};
  EXPECT_EQ(AcceptedOrderKeys(), want);
  EXPECT_EQ(want.size(), 22u);
}

TEST(FromMap, CancelOrders) {
  auto p = CancelOrdersParamsFromMap(J(R"({"ids":[" 1 ", 2, "", "3"],"market":{"symbol":"BTC-USD","assetType":"spot"}})"));
  EXPECT_EQ(p.IDs, (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(p.Market.Symbol, "BTC-USD");
  EXPECT_EQ(std::string(p.Market.AssetType), "spot");

  // Wrong types are treated as missing; a market that fails to decode keeps
  // what was filled before the failure and is otherwise ignored.
  auto loose = CancelOrdersParamsFromMap(J(R"({"ids":"1","market":"BTC-USD"})"));
  EXPECT_TRUE(loose.IDs.empty());
  EXPECT_TRUE(loose.Market.Symbol.empty());
  EXPECT_TRUE(CancelOrdersParamsFromMap(J("null")).IDs.empty());
}

TEST(FromMap, ModifyOrdersSkipsWhatIsNotAnOrder) {
  auto p = ModifyOrdersParamsFromMap(J(R"({"market":{"symbol":"X","assetType":"spot"},
      "orders":[{"orderId":"a","price":"1"}, 7, {"price":"2"}, {"orderId":"b","quantity":3}, {"orderId":"c","price":[1,2]}]})"));
  EXPECT_EQ(p.Market.Symbol, "X");
  ASSERT_EQ(p.Orders.size(), 2u);
  EXPECT_EQ(p.Orders[0], (ModifyOrderParams{.OrderID = "a", .Price = "1"}));
  EXPECT_EQ(p.Orders[1], (ModifyOrderParams{.OrderID = "b", .Quantity = "3"}));
  EXPECT_FALSE(p.Validate()) << p.Validate().Text();

  EXPECT_TRUE(ModifyOrdersParamsFromMap(J(R"({"orders":{"orderId":"a"}})")).Orders.empty());
}

TEST(FromMap, GetMarketTakesTextOnly) {
  auto p = GetMarketParamsFromMap(J(R"({"symbol":"BTC-USD","assetType":"spot","address":5})"));
  EXPECT_EQ(p.Symbol, "BTC-USD");
  EXPECT_EQ(std::string(p.AssetType), "spot");
  EXPECT_EQ(p.Address, "");
  EXPECT_EQ(GetMarketParamsFromMap(J(R"({"symbol":true})")).Symbol, "");
}

TEST(ValidateOptionalAssetType, AcceptsEmptyAndTheSix) {
  EXPECT_EQ(AssetTypeList(), kSix);
  EXPECT_FALSE(ValidateOptionalAssetType("x", trading::AssetType("")));
  for (const char* t : {"spot", "perpetual", "futures", "option", "inverse_perpetual", "inverse_futures"}) {
    EXPECT_FALSE(ValidateOptionalAssetType("x", trading::AssetType(t))) << t;
  }
  EXPECT_EQ(Text(ValidateOptionalAssetType("lbl", trading::AssetType("spot "))),
            std::string("lbl \"spot \" is unknown (want one of ") + kSix + ")");
}

TEST(ParamRecords, GoldenJSON) {
  // Checked by hand against the command parameter records' declarations:
  // camelCase keys in declared order; a market is always written whole
  // (label, symbol, base, quote, assetType, priceTick, quantityTick,
  // minQuantity even when empty, its other keys left out when empty); an
  // order writes side and type always and its twenty other keys only when
  // set; orders lists are required and written as null when empty, not
  // left out; openOnly is always written; scopes, ids, the getMarket texts
  // and the getOHLCV options are left out when empty. A start or end time
  // that is present is written in RFC 3339 even when it is the zero time;
  // an absent one is left out.
  // Zero values: the market is always written; the declared-required keys too.
  testing::ExpectGolden("create_order_params_empty", rec::ToJSON(CreateOrderParams{}));
  CreateOrderParams full = MarketBuy();
  full.Type = "stop_limit";
  full.QuoteQuantity = "100";
  full.Price = "64000";
  full.TriggerPrice = "64100";
  full.StopPrice = "64050";
  full.TakeProfitPrice = "70000";
  full.TrailingAmount = "50";
  full.TrailingPercent = "0.5";
  full.ActivationPrice = "65000";
  full.TimeInForce = "gtd";
  full.ReduceOnly = true;
  full.PostOnly = true;
  full.ClosePosition = true;
  full.TriggerSource = "mark";
  full.ExpireTime = "2025-01-01T00:00:00Z";
  full.ClientOrderID = "c-1";
  full.GroupID = "g1";
  full.PositionSide = "long";
  full.Extra = {{"stp", "cn"}, {"leverage", 3}};
  testing::ExpectGolden("create_order_params_full", rec::ToJSON(full));
  testing::ExpectGolden("create_orders_params", rec::ToJSON(CreateOrdersParams{.Orders = {MarketBuy()},
                                                                                .CancelGroupOnFailure = true}));
  testing::ExpectGolden("create_orders_params_empty", rec::ToJSON(CreateOrdersParams{}));
  testing::ExpectGolden("modify_orders_params_empty", rec::ToJSON(ModifyOrdersParams{}));
  testing::ExpectGolden("cancel_orders_params", rec::ToJSON(CancelOrdersParams{.Market = Spot(), .IDs = {"1", "2"}}));
  testing::ExpectGolden("modify_orders_params",
                        rec::ToJSON(ModifyOrdersParams{.Market = Spot(),
                                                       .Orders = {ModifyOrderParams{.OrderID = "o-1", .Price = "10"},
                                                                  ModifyOrderParams{},
                                                                  ModifyOrderParams{.OrderID = "o-2",
                                                                                    .Price = "11",
                                                                                    .TriggerPrice = "12",
                                                                                    .Quantity = "1"}}}));
  testing::ExpectGolden("get_market_params", rec::ToJSON(GetMarketParams{.Symbol = "BTC-USD", .AssetType = "spot"}));
  testing::ExpectGolden("get_market_params_address",
                        rec::ToJSON(GetMarketParams{.Symbol = "WETH", .AssetType = "spot", .Address = "0xc02a"}));
  testing::ExpectGolden("get_ohlcv_params_empty", rec::ToJSON(GetOHLCVParams{}));
  testing::ExpectGolden("get_ohlcv_params",
                        rec::ToJSON(GetOHLCVParams{.Market = Spot(),
                                                   .Timeframe = "1h",
                                                   .StartTime = global::Time::FromUnix(1710115200),
                                                   .EndTime = global::Time{},
                                                   .Limit = 500,
                                                   .Sort = "asc",
                                                   .CacheForSeconds = 30}));
  testing::ExpectGolden("ohlcv_stream_params", rec::ToJSON(OHLCVStreamParams{.Market = Spot(), .Timeframe = "1m"}));
  testing::ExpectGolden("get_account_params", rec::ToJSON(GetAccountParams{.Scopes = {"spot", "futures"}}));
  testing::ExpectGolden("get_balances_params_empty", rec::ToJSON(GetBalancesParams{}));
  testing::ExpectGolden("get_positions_params", rec::ToJSON(GetPositionsParams{.Scopes = {"futures"}}));
  testing::ExpectGolden("get_orders_params_empty", rec::ToJSON(GetOrdersParams{}));
}

TEST(ParamRecords, GetOHLCVDecodesTimesFromAMap) {
  GetOHLCVParams p;
  auto err = utils::MapToStruct(J(R"({"market":{"symbol":"BTC-USD"},"timeframe":"1h",
      "startTime":"2024-03-10T23:30:00+01:00","limit":"100","cacheFor":60})"),
                                 p);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(p.StartTime.has_value());
  EXPECT_EQ(p.StartTime->Unix(), 1710109800);
  EXPECT_FALSE(p.EndTime.has_value());
  EXPECT_EQ(p.Limit, 100);
  EXPECT_EQ(p.CacheForSeconds, 60);
}

}  // namespace
}  // namespace plugin_common::exchange
