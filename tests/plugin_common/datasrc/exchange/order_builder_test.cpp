#include "plugin_common/datasrc/exchange/order_builder.hpp"

#include <gtest/gtest.h>

namespace plugin_common::exchange {
namespace {

trading::Market Spot() {
  trading::Market m;
  m.Symbol = "BTC-USD";
  m.AssetType = "spot";
  return m;
}

TEST(OrderBuilder, MarketEntryWithStopLoss) {
  OrderBuilder b = NewOrder(Spot(), "buy");
  b.Market("0.5").GroupID("g1").WithStopLoss("95");
  // The entry's trigger source goes to the protective orders only.
  const_cast<CreateOrderParams&>(b.Entry()).TriggerSource = "mark";
  auto group = b.BuildGroup();
  ASSERT_TRUE(group.ok()) << group.error().Text();
  ASSERT_EQ(group->size(), 2u);

  CreateOrderParams entry;
  entry.Market = Spot();
  entry.Side = "buy";
  entry.Type = "market";
  entry.Quantity = "0.5";
  entry.GroupID = "g1";
  EXPECT_EQ((*group)[0], entry);

  CreateOrderParams stop;
  stop.Market = Spot();
  stop.Side = "sell";
  stop.Type = "stop_market";
  stop.StopPrice = "95";
  stop.Quantity = "0.5";
  stop.ReduceOnly = true;
  stop.GroupID = "g1";
  stop.TriggerSource = "mark";
  EXPECT_EQ((*group)[1], stop);
}

TEST(OrderBuilder, ConditionalEntryKeepsItsTriggerSource) {
  OrderBuilder b(Spot(), "sell");
  b.Limit("2", "100").WithTakeProfit("80").WithStopLoss("110");
  auto& entry = const_cast<CreateOrderParams&>(b.Entry());
  entry.Type = "stop_limit";
  entry.TriggerSource = "index";
  entry.TriggerPrice = "101";
  auto group = b.BuildGroup();
  ASSERT_TRUE(group.ok());
  ASSERT_EQ(group->size(), 3u);
  EXPECT_EQ((*group)[0].TriggerSource, "index");
  // Stop-loss before take-profit, whatever the call order; both on the buy side.
  EXPECT_EQ((*group)[1].Type, "stop_market");
  EXPECT_EQ((*group)[1].StopPrice, "110");
  EXPECT_EQ((*group)[2].Type, "take_profit_market");
  EXPECT_EQ((*group)[2].TakeProfitPrice, "80");
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ((*group)[i].Side, "buy");
    EXPECT_EQ((*group)[i].Quantity, "2");
    EXPECT_EQ((*group)[i].TriggerSource, "index");
    EXPECT_TRUE((*group)[i].ReduceOnly);
    EXPECT_EQ((*group)[i].Price, "");  // the entry's limit price is not copied
  }
}

TEST(OrderBuilder, BuildGroupFollowsTheCurrentEntry) {
  OrderBuilder b(Spot(), "buy");
  b.Market("1").WithTakeProfit("120");
  ASSERT_TRUE(b.BuildGroup().ok());
  b.Market("3").GroupID("g2").SetReduceOnly();
  auto again = b.BuildGroup();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)[0].Quantity, "3");
  EXPECT_TRUE((*again)[0].ReduceOnly);
  EXPECT_EQ((*again)[1].Quantity, "3");
  EXPECT_EQ((*again)[1].GroupID, "g2");
}

// Taking the group gives what building it gives, and leaves nothing behind.
TEST(OrderBuilder, TakeGroupEqualsBuildGroupAndEmptiesTheBuilder) {
  struct Case {
    const char *side, *stop, *target, *trigger;
    bool limit;
  };
  for (const Case& c : {Case{"buy", "95", "120", "mark", false}, Case{"sell", "NaN", "80", "", false},
                        Case{"buy", "90", "", "index", true}}) {
    auto make = [&] {
      OrderBuilder b(Spot(), c.side);
      if (c.limit) {
        b.Limit("2", "100");
      } else {
        b.Market("2");
      }
      b.GroupID("g").WithStopLoss(c.stop).WithTakeProfit(c.target);
      const_cast<CreateOrderParams&>(b.Entry()).TriggerSource = c.trigger;
      return b;
    };
    OrderBuilder built = make();
    OrderBuilder taken = make();
    auto want = built.BuildGroup();
    auto got = taken.TakeGroup();
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_EQ(*got, *want) << c.side << " " << c.stop << " " << c.target;
    EXPECT_FALSE(taken.StopLoss().has_value());
    EXPECT_FALSE(taken.TakeProfit().has_value());
    EXPECT_EQ(taken.TakeGroup().error().Text(), "order group requires an entry order type (call Market, Limit, etc.)");
  }
  OrderBuilder bare(Spot(), "buy");
  bare.Market("1");
  EXPECT_EQ(bare.TakeGroup().error().Text(),
            "order group requires at least one protection order (call WithStopLoss or WithTakeProfit)");
  EXPECT_EQ(bare.Entry().Quantity, "1") << "a refused take changes nothing";
}

// A strategy builds every group from its one market: a market the caller
// keeps is copied, never emptied, so each later group still carries it whole.
TEST(OrderBuilder, KeptMarketStaysWholeAcrossGroups) {
  trading::Market kept = Spot();
  kept.PriceTick = "0.5";
  kept.QuantityTick = "0.0001";
  kept.Status = "TRADING";
  const trading::Market want = kept;
  for (const char* quantity : {"1", "2"}) {
    auto group =
        NewOrder(kept, "buy").Market(quantity).GroupID("g").WithStopLoss("90").WithTakeProfit("120").TakeGroup();
    ASSERT_TRUE(group.ok());
    ASSERT_EQ(group->size(), 3u);
    for (const auto& order : *group) {
      EXPECT_EQ(order.Market, want) << quantity;
      EXPECT_EQ(order.Quantity, quantity);
    }
  }
  EXPECT_EQ(kept, want);
  trading::Market moved = want;
  EXPECT_EQ(OrderBuilder(std::move(moved), "sell").Entry().Market, want) << "a temporary market is taken whole";
}

// A group's orders share one market record; a later change to one order's
// market is that order's alone.
TEST(OrderBuilder, GroupSharesOneMarketUntilAnOrderChangesIt) {
  const rec::Shared<trading::Market> kept(Spot());
  auto group = NewOrder(kept, "buy").Market("1").GroupID("g").WithStopLoss("90").WithTakeProfit("120").TakeGroup();
  ASSERT_TRUE(group.ok());
  ASSERT_EQ(group->size(), 3u);
  for (const auto& order : *group) EXPECT_EQ(&order.Market.Get(), &kept.Get());

  (*group)[1].Market.Mut().Symbol = "ETH-USD";
  EXPECT_EQ((*group)[1].Market->Symbol, "ETH-USD");
  EXPECT_EQ((*group)[0].Market->Symbol, "BTC-USD");
  EXPECT_EQ((*group)[2].Market->Symbol, "BTC-USD");
  EXPECT_EQ(kept->Symbol, "BTC-USD");
}

TEST(OrderBuilder, UnknownSideGivesUnknownProtectiveSide) {
  OrderBuilder b(Spot(), "BUY");
  auto group = b.Market("1").WithStopLoss("1").BuildGroup();
  ASSERT_TRUE(group.ok());
  EXPECT_EQ((*group)[1].Side, "unknown");
}

TEST(OrderBuilder, EmptyPricesAddNothing) {
  for (const char* empty : {"", "   ", "NaN", "nan", " nAN ", "\tNAN\n"}) {
    SCOPED_TRACE(empty);
    OrderBuilder b(Spot(), "buy");
    b.Market("1").WithStopLoss(empty).WithTakeProfit(empty);
    EXPECT_FALSE(b.StopLoss().has_value());
    EXPECT_FALSE(b.TakeProfit().has_value());
    auto group = b.BuildGroup();
    ASSERT_FALSE(group.ok());
    EXPECT_EQ(group.error().Text(),
              "order group requires at least one protection order (call WithStopLoss or WithTakeProfit)");
  }
  // An empty price keeps an earlier protective order.
  OrderBuilder b(Spot(), "buy");
  b.Market("1").WithStopLoss("90").WithStopLoss("nan");
  ASSERT_TRUE(b.StopLoss().has_value());
  EXPECT_EQ(b.StopLoss()->StopPrice, "90");
  // Not empty: "nan" inside a longer text, or "0".
  EXPECT_FALSE(IsEmptyPrice("nano"));
  EXPECT_FALSE(IsEmptyPrice("0"));
  EXPECT_FALSE(IsEmptyPrice("-nan"));
}

TEST(OrderBuilder, NoEntryTypeFailsBeforeTouchingProtection) {
  OrderBuilder b(Spot(), "buy");
  b.WithStopLoss("90");
  auto group = b.BuildGroup();
  ASSERT_FALSE(group.ok());
  EXPECT_EQ(group.error().Text(), "order group requires an entry order type (call Market, Limit, etc.)");
  EXPECT_EQ(b.StopLoss()->Side, "");  // not completed
  EXPECT_EQ(b.StopLoss()->Market->Symbol, "");
}

TEST(SingleOrders, Constructors) {
  struct Case {
    CreateOrderParams got;
    const char* type;
    const char* price;
    const char* stop;
    const char* take_profit;
    bool reduce_only;
  } cases[] = {
      {NewLimitOrder(Spot(), "buy", "1", "100"), "limit", "100", "", "", false},
      {NewStopLoss(Spot(), "sell", "1", "90"), "stop_market", "", "90", "", true},
      {NewTakeProfit(Spot(), "sell", "1", "120"), "take_profit_market", "", "", "120", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.type);
    EXPECT_EQ(tc.got.Market, Spot());
    EXPECT_EQ(tc.got.Quantity, "1");
    EXPECT_EQ(tc.got.Type, tc.type);
    EXPECT_EQ(tc.got.Price, tc.price);
    EXPECT_EQ(tc.got.StopPrice, tc.stop);
    EXPECT_EQ(tc.got.TakeProfitPrice, tc.take_profit);
    EXPECT_EQ(tc.got.ReduceOnly, tc.reduce_only);
    EXPECT_TRUE(tc.got.TriggerSource.empty());
  }
  EXPECT_EQ(NewLimitOrder(Spot(), "buy", "1", "100").Side, "buy");
}

}  // namespace
}  // namespace plugin_common::exchange
