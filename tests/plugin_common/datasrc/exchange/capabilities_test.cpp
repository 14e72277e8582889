#include "plugin_common/datasrc/exchange/capabilities.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "golden.hpp"

namespace plugin_common::exchange {
namespace {

std::string Text(const global::Error& err) { return err ? err.Text() : std::string(); }

CreateOrderParams Order(const char* asset_type = "spot", const char* type = "limit") {
  CreateOrderParams o;
  o.Market.Mut().Symbol = "BTC-USD";
  o.Market.Mut().AssetType = asset_type;
  o.Side = "buy";
  o.Type = type;
  o.Quantity = "1";
  o.Price = "100";
  return o;
}

// A venue that declares everything, so each row below takes away one thing.
OrderCapabilities Everything() {
  return OrderCapabilities{
      .AssetTypes = {"spot", "perpetual"},
      .OrderTypes = {"market", "limit", "stop_market", "trailing_stop"},
      .TimeInForce = {"gtc", "ioc"},
      .TriggerSources = {"mark"},
      .DefaultTriggerSource = "last",
      .TrailingAmount = true,
      .TrailingPercent = true,
      .ActivationPrice = true,
      .ReduceOnly = true,
      .PostOnly = true,
      .ClosePosition = true,
      .QuoteQuantity = true,
      .ClientOrderID = true,
      .PositionSide = true,
      .CancelGroupOnFailure = true,
      .ExtraKeys = {"stp", "leverage"},
  };
}

// One row per message of Check, in step order, and the passing neighbours.
TEST(Check, EveryMessage) {
  using Change = std::function<void(OrderCapabilities&, CreateOrderParams&)>;
  struct Case {
    const char* name;
    Change change;
    std::string want;
  } cases[] = {
      {"everything declared", [](auto&, auto&) {}, ""},
      {"asset type not traded", [](auto&, auto& o) { o.Market.Mut().AssetType = "option"; },
       "option markets are not tradable on this venue"},
      {"empty asset type", [](auto&, auto& o) { o.Market.Mut().AssetType = ""; },
       "unspecified-type markets are not tradable on this venue"},
      {"asset type is case-sensitive", [](auto&, auto& o) { o.Market.Mut().AssetType = "SPOT"; },
       "SPOT markets are not tradable on this venue"},
      {"order type", [](auto&, auto& o) { o.Type = "take_profit"; },
       "order type take_profit is not supported by this venue"},
      {"time in force", [](auto&, auto& o) { o.TimeInForce = "fok"; },
       "timeInForce fok is not supported by this venue"},
      {"time in force declared", [](auto&, auto& o) { o.TimeInForce = "ioc"; }, ""},
      {"trigger source", [](auto&, auto& o) { o.TriggerSource = "index"; },
       "triggerSource index is not supported by this venue"},
      {"the default trigger source always passes",
       [](auto& c, auto& o) {
         c.TriggerSources.clear();
         o.TriggerSource = "last";
       },
       ""},
      {"listed trigger source", [](auto&, auto& o) { o.TriggerSource = "mark"; }, ""},
      {"trailingAmount",
       [](auto& c, auto& o) {
         c.TrailingAmount = false;
         o.TrailingAmount = "5";
       },
       "trailingAmount is not supported by this venue"},
      {"trailingPercent",
       [](auto& c, auto& o) {
         c.TrailingPercent = false;
         o.TrailingPercent = "1";
       },
       "trailingPercent is not supported by this venue"},
      {"activationPrice",
       [](auto& c, auto& o) {
         c.ActivationPrice = false;
         o.ActivationPrice = "1";
       },
       "activationPrice is not supported by this venue"},
      {"reduceOnly",
       [](auto& c, auto& o) {
         c.ReduceOnly = false;
         o.ReduceOnly = true;
       },
       "reduceOnly is not supported by this venue"},
      {"postOnly",
       [](auto& c, auto& o) {
         c.PostOnly = false;
         o.PostOnly = true;
       },
       "postOnly is not supported by this venue"},
      {"closePosition",
       [](auto& c, auto& o) {
         c.ClosePosition = false;
         o.ClosePosition = true;
       },
       "closePosition is not supported by this venue"},
      {"quoteQuantity",
       [](auto& c, auto& o) {
         c.QuoteQuantity = false;
         o.QuoteQuantity = "10";
       },
       "quoteQuantity is not supported by this venue"},
      {"clientOrderId",
       [](auto& c, auto& o) {
         c.ClientOrderID = false;
         o.ClientOrderID = "c";
       },
       "clientOrderId is not supported by this venue"},
      {"positionSide",
       [](auto& c, auto& o) {
         c.PositionSide = false;
         o.PositionSide = "long";
       },
       "positionSide is not supported by this venue"},
      {"an unused feature is not checked",
       [](auto& c, auto&) {
         c.TrailingAmount = c.ReduceOnly = c.PositionSide = false;
       },
       ""},
      {"features in their order",
       [](auto& c, auto& o) {
         c.PostOnly = c.PositionSide = false;
         o.PostOnly = true;
         o.PositionSide = "short";
       },
       "postOnly is not supported by this venue"},
      {"first undeclared extra key in sorted order",
       [](auto&, auto& o) { o.Extra = {{"zeta", 1}, {"stp", "cn"}, {"beta", true}}; },
       "extra.beta is not supported by this venue"},
      {"declared extra keys", [](auto&, auto& o) { o.Extra = {{"stp", "cn"}, {"leverage", 2}}; }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    OrderCapabilities caps = Everything();
    CreateOrderParams order = Order();
    tc.change(caps, order);
    EXPECT_EQ(Text(Check(&caps, order)), tc.want);
  }
  EXPECT_EQ(Text(Check(nullptr, Order())), "the venue declares no order capabilities");
}

TEST(Check, LegacyBaseline) {
  const OrderCapabilities legacy = LegacyOrderCapabilities();
  struct Case {
    const char* name;
    std::function<void(CreateOrderParams&)> change;
    std::string want;
  } cases[] = {
      {"any asset type, even none", [](auto& o) { o.Market.Mut().AssetType = ""; }, ""},
      {"trailing stop refused", [](auto& o) { o.Type = "trailing_stop"; },
       "order type trailing_stop is not supported by this venue"},
      {"gtd refused", [](auto& o) { o.TimeInForce = "gtd"; }, "timeInForce gtd is not supported by this venue"},
      {"post_only time in force", [](auto& o) { o.TimeInForce = "post_only"; }, ""},
      {"trigger source mark refused", [](auto& o) { o.TriggerSource = "mark"; },
       "triggerSource mark is not supported by this venue"},
      {"trailing amount refused", [](auto& o) { o.TrailingAmount = "5"; },
       "trailingAmount is not supported by this venue"},
      {"activation price accepted", [](auto& o) { o.ActivationPrice = "5"; }, ""},
      {"reduce-only, post-only, client id, position side", [](auto& o) {
         o.ReduceOnly = o.PostOnly = o.ClosePosition = true;
         o.ClientOrderID = "c";
         o.PositionSide = "long";
         o.QuoteQuantity = "3";
       },
       ""},
      {"any extra keys", [](auto& o) { o.Extra = {{"whatever", 1}}; }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CreateOrderParams order = Order();
    tc.change(order);
    EXPECT_EQ(Text(Check(&legacy, order)), tc.want);
  }
}

TEST(CheckAll, GroupFlagFirstThenEachOrder) {
  const OrderCapabilities caps = Everything();
  OrderCapabilities no_group = Everything();
  no_group.CancelGroupOnFailure = false;
  const OrderCapabilities legacy = LegacyOrderCapabilities();
  const std::vector<CreateOrderParams> orders = {Order(), Order("option"), Order("spot", "stop")};
  struct Case {
    const char* name;
    const OrderCapabilities* caps;
    std::vector<CreateOrderParams> orders;
    bool group;
    std::string want;
  } cases[] = {
      {"absent record with the flag", nullptr, orders, true,
       "cancelGroupOnFailure is not supported by this venue"},
      {"absent record without the flag", nullptr, orders, false,
       "orders[0]: the venue declares no order capabilities"},
      {"venue without group cancel", &no_group, {Order()}, true,
       "cancelGroupOnFailure is not supported by this venue"},
      {"legacy has no group cancel", &legacy, {Order()}, true,
       "cancelGroupOnFailure is not supported by this venue"},
      {"first failing order wins", &caps, orders, true,
       "orders[1]: option markets are not tradable on this venue"},
      {"all pass", &caps, {Order(), Order("perpetual", "market")}, true, ""},
      {"an empty list passes", &caps, {}, false, ""},
      {"an empty list passes even without a record", nullptr, {}, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Text(CheckAll(tc.caps, tc.orders, tc.group)), tc.want);
  }
  auto err = CheckAll(&caps, orders, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Unwrap().Text(), "option markets are not tradable on this venue");
}

TEST(OrderCapabilities, SupportsAndLegacy) {
  const OrderCapabilities caps = Everything();
  const OrderCapabilities legacy = LegacyOrderCapabilities();
  EXPECT_FALSE(Legacy(nullptr));
  EXPECT_FALSE(Legacy(&caps));
  EXPECT_TRUE(Legacy(&legacy));

  EXPECT_FALSE(SupportsAssetType(nullptr, "spot"));
  EXPECT_TRUE(SupportsAssetType(&legacy, "anything"));
  EXPECT_TRUE(SupportsAssetType(&caps, "perpetual"));
  EXPECT_FALSE(SupportsAssetType(&caps, "futures"));

  EXPECT_FALSE(SupportsOrderType(nullptr, "market"));
  EXPECT_TRUE(SupportsOrderType(&legacy, "take_profit_market"));
  EXPECT_FALSE(SupportsOrderType(&legacy, "trailing_stop"));
  EXPECT_TRUE(SupportsOrderType(&caps, "trailing_stop"));
  EXPECT_FALSE(SupportsOrderType(&caps, "Market"));
}

TEST(OrderCapabilities, StringForLogs) {
  const OrderCapabilities caps = Everything();
  const OrderCapabilities legacy = LegacyOrderCapabilities();
  EXPECT_EQ(String(nullptr), "none");
  EXPECT_EQ(String(&legacy), "legacy (pre-v2.1.0 baseline)");
  EXPECT_EQ(String(&caps),
            "assetTypes=[spot, perpetual] orderTypes=[market, limit, stop_market, trailing_stop] tif=[gtc, ioc] "
            "triggerSources=[mark] default=last");
  EXPECT_EQ(String(std::make_unique<OrderCapabilities>().get()),
            "assetTypes=[] orderTypes=[] tif=[] triggerSources=[] default=");
}

TEST(OrderCapabilities, JSONNeverCarriesTheLegacyMark) {
  // Checked by hand against the capabilities record's declaration: the
  // sixteen keys in declared order, assetTypes and orderTypes always written
  // (null when absent, not []), every other list, text and flag left out
  // when empty or false, list entries in the order given, and no key for
  // the legacy mark.
  testing::ExpectGolden("order_capabilities_empty", rec::ToJSON(OrderCapabilities{}));
  testing::ExpectGolden("order_capabilities_full", rec::ToJSON(Everything()));
  // The baseline's JSON looks like any venue's; decoding it gives a plain
  // record that checks asset types again.
  testing::ExpectGolden("order_capabilities_legacy", rec::ToJSON(LegacyOrderCapabilities()));
  OrderCapabilities decoded;
  auto err = rec::FromJSON(rec::ToJSON(LegacyOrderCapabilities()), decoded);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(Legacy(&decoded));
  EXPECT_EQ(decoded.OrderTypes, LegacyOrderCapabilities().OrderTypes);
  EXPECT_EQ(Text(Check(&decoded, Order())), "spot markets are not tradable on this venue");

  OrderCapabilities from_plugin;
  err = rec::FromJSON(R"({"assetTypes":null,"orderTypes":["market"],"legacy":true,"extraKeys":["a"]})", from_plugin);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(Legacy(&from_plugin));
  EXPECT_EQ(from_plugin.ExtraKeys, (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace plugin_common::exchange
