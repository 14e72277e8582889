#include <gtest/gtest.h>

#include "golden.hpp"
#include "plugin_common/datasrc/exchange/account/balances.hpp"
#include "plugin_common/datasrc/exchange/account/orders.hpp"
#include "plugin_common/datasrc/exchange/account/positions.hpp"

namespace plugin_common::exchange::account {
namespace {

global::Time At(std::int64_t unix) { return global::Time::FromUnix(unix); }

Account SampleAccount() {
  Account a;
  a.Exchange = "coinbase";
  a.AccountID = "acc-1";
  a.Type = "unified";
  a.BaseCurrency = "USD";
  a.IsCustodial = true;
  a.Features = {"spot", "margin"};
  a.MaxLeverage = 5;
  a.FetchedAt = At(1710115200);
  AssetBalance btc{.Asset = "BTC", .Total = "1.50000000", .AvailableToTrade = "1.2",
                   .Components = {{"locked", "0.3"}, {"open_orders", "0.1"}}};
  a.Scopes["spot"] = BalanceScope{.ScopeID = "main", .Balances = {{"BTC", btc}}};
  a.Scopes["futures"] = BalanceScope{.Network = "mainnet",
                                     .ChainID = 1,
                                     .State = ScopeState{.Equity = "1000", .UnrealizedPnL = "-12.5"},
                                     .Extra = {{"tier", 2}}};
  a.Raw = json::Raw{R"({"venue":"answer"})"};
  return a;
}

TEST(AccountRecords, GoldenJSON) {
  // Zero values: only the time (as the zero instant) is written.
  testing::ExpectGolden("account_empty", rec::ToJSON(Account{}));
  testing::ExpectGolden("account_full", rec::ToJSON(SampleAccount()));
  testing::ExpectGolden("balances_response_empty", rec::ToJSON(BalancesResponse{}));
  BalancesResponse b;
  b.FetchedAt = global::Time::FromUnix(1710115200, 500000000);
  b.Scopes = SampleAccount().Scopes;
  b.Extra = {{"note", "x"}};
  testing::ExpectGolden("balances_response", rec::ToJSON(b));
  // A present state with nothing in it is written as an empty object.
  testing::ExpectGolden("balance_scope_empty_state", rec::ToJSON(BalanceScope{.State = ScopeState{}}));
}

Order SampleOrder() {
  Order o;
  o.OrderID = "o-1";
  o.ClientOrderID = "c-1";
  o.Symbol = "BTC-USD";
  o.Side = "buy";
  o.Type = "limit";
  o.Status = "open";
  o.Price = "65000";
  o.Quantity = "0.5";
  o.ExecutedQuantity = "0";  // a zero written as text is not empty
  o.TriggerSource = "mark";
  o.TimeInForce = "gtc";
  o.PostOnly = true;
  o.CreatedAt = At(1710115200);
  o.Components = {{"fee", "0.1"}};
  return o;
}

TEST(OrderRecords, GoldenJSON) {
  testing::ExpectGolden("order_empty", rec::ToJSON(Order{}));
  testing::ExpectGolden("order_full", rec::ToJSON(SampleOrder()));
  OrdersResponse r;
  r.FetchedAt = At(1710115200);
  r.Scopes["spot"] = OrderScope{.ScopeID = "main", .Orders = {SampleOrder()}};
  r.Scopes["futures"] = OrderScope{.Network = "mainnet"};  // no orders: key left out
  testing::ExpectGolden("orders_response", rec::ToJSON(r));
}

TEST(PositionRecords, GoldenJSONIsCamelCase) {
  Position p{.Symbol = "BTC-PERP", .Side = "long", .Quantity = "2", .EntryPrice = "60000",
             .MarkPrice = "61000", .UnrealizedPnL = "2000", .LiquidationPrice = "40000", .Leverage = 3,
             .IsIsolated = true, .InitialMargin = "40000"};
  PositionsResponse r;
  r.FetchedAt = At(1710115200);
  r.Scopes["futures"] = PositionScope{.ScopeID = "perp", .ChainID = 42161, .Positions = {p}};
  testing::ExpectGolden("positions_response", rec::ToJSON(r));
  testing::ExpectGolden("positions_response_empty", rec::ToJSON(PositionsResponse{}));
  testing::ExpectGolden("position_empty", rec::ToJSON(Position{}));
}

TEST(ResultRecords, GoldenJSON) {
  CreateOrdersResponse created;
  created.SubmittedAt = At(1710115200);
  created.Results = {
      CreateOrderResult{.Index = 0, .ClientOrderID = "c-1", .GroupID = "g1", .Success = true, .Order = SampleOrder()},
      CreateOrderResult{.Index = 1, .GroupID = "g1", .Success = false, .Error = "insufficient balance"},
  };
  // The first result has no index key (zero is left out); success is
  // written even when false.
  testing::ExpectGolden("create_orders_response", rec::ToJSON(created));

  CancelOrdersResponse cancelled;
  cancelled.Results = {CancelOrderResult{.OrderID = "o-1", .Success = true},
                       CancelOrderResult{.Index = 1, .OrderID = "o-2", .Error = "unknown order"}};
  testing::ExpectGolden("cancel_orders_response", rec::ToJSON(cancelled));

  ModifyOrdersResponse modified;
  modified.SubmittedAt = At(1710115260);
  modified.Results = {ModifyOrderResult{.OrderID = "o-1", .Success = true, .Order = SampleOrder(),
                                        .Extra = {{"amended", true}}}};
  modified.Raw = json::Raw{"[1,2]"};
  testing::ExpectGolden("modify_orders_response", rec::ToJSON(modified));
  testing::ExpectGolden("create_orders_response_empty", rec::ToJSON(CreateOrdersResponse{}));
}

TEST(AccountRecords, DecodeReadsTimesAndRaw) {
  OrdersResponse r;
  auto err = rec::FromJSON(R"({"fetched_at":"2024-03-11T00:00:00+01:00","raw":{"a":[1]},
      "scopes":{"spot":{"orders":[{"order_id":"x","created_at":"0001-01-01T00:00:00Z"}]}}})",
                           r);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r.FetchedAt.Unix(), 1710111600);
  EXPECT_EQ(r.Raw.text, R"({"a":[1]})");
  ASSERT_EQ(r.Scopes["spot"].Orders.size(), 1u);
  EXPECT_TRUE(r.Scopes["spot"].Orders[0].CreatedAt.IsZero());
}

TEST(SpotBalance, FindsTheAssetInTheSpotScopeOnly) {
  const Account a = SampleAccount();
  auto [btc, found] = a.SpotBalance("BTC");
  EXPECT_TRUE(found);
  EXPECT_EQ(btc.Total, "1.50000000");

  struct Case {
    const char* name;
    const Account* account;
    const char* asset;
  } misses[] = {
      {"absent account", nullptr, "BTC"},
      {"asset not held", &a, "ETH"},
      {"asset name is exact", &a, "btc"},
  };
  for (const auto& tc : misses) {
    SCOPED_TRACE(tc.name);
    auto [balance, ok] = SpotBalance(tc.account, tc.asset);
    EXPECT_FALSE(ok);
    EXPECT_EQ(rec::ToJSON(balance), "{}");
  }
  Account futures_only;
  futures_only.Scopes["futures"].Balances["BTC"] = AssetBalance{.Asset = "BTC", .Total = "9"};
  EXPECT_FALSE(futures_only.SpotBalance("BTC").second);
}

TEST(AssetBalance, LockedPrefersLockedOverOpenOrders) {
  struct Case {
    std::map<std::string, std::string> components;
    const char* want;
  } cases[] = {
      {{{"locked", "0.3"}, {"open_orders", "0.1"}}, "0.3"},
      {{{"open_orders", "0.1"}}, "0.1"},
      {{{"locked", ""}, {"open_orders", "0.1"}}, ""},  // present, even if empty
      {{{"borrowed", "1"}}, ""},
      {{}, ""},
  };
  for (const auto& tc : cases) {
    AssetBalance b{.Components = tc.components};
    EXPECT_EQ(b.Locked(), tc.want);
  }
}

TEST(OrderSide, InvertAndTriggerSourceValid) {
  EXPECT_EQ(Invert("buy"), "sell");
  EXPECT_EQ(Invert("sell"), "buy");
  for (const char* other : {"BUY", "Sell", "", "unknown", "long"}) {
    EXPECT_EQ(Invert(other), "unknown") << other;
  }
  for (const char* ok : {"last", "mark", "index"}) EXPECT_TRUE(Valid(ok)) << ok;
  for (const char* bad : {"", "Mark", "bid", "last "}) EXPECT_FALSE(Valid(bad)) << bad;
}

}  // namespace
}  // namespace plugin_common::exchange::account
