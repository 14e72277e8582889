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
  // Checked by hand against the account and balance records' declarations:
  // snake_case keys in declared order (account: exchange ... fetched_at,
  // scopes, raw, extra; scope: scope_id, network, chain_id, features,
  // balances, state, extra; balance: asset, total, available_to_trade,
  // available_to_withdraw, components, borrowed, interest, extra), every key
  // left out when empty except fetched_at, which is always written in
  // RFC 3339 (fractions without trailing zeros); integers as numbers,
  // amounts as the text given, maps by sorted key, raw embedded as sent.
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
  // Checked by hand against the order records' declarations: snake_case
  // keys in declared order (order_id ... post_only, created_at, updated_at,
  // components, extra; scope: scope_id, network, chain_id, orders, extra),
  // every key left out when empty except the two times, which are always
  // written and the zero one as 0001-01-01T00:00:00Z.
  testing::ExpectGolden("order_empty", rec::ToJSON(Order{}));
  testing::ExpectGolden("order_full", rec::ToJSON(SampleOrder()));
  OrdersResponse r;
  r.FetchedAt = At(1710115200);
  r.Scopes["spot"] = OrderScope{.ScopeID = "main", .Orders = {SampleOrder()}};
  r.Scopes["futures"] = OrderScope{.Network = "mainnet"};  // no orders: key left out
  testing::ExpectGolden("orders_response", rec::ToJSON(r));
}

// Checked by hand against the position records' declarations: camelCase
// keys in declared order (symbol, side, quantity, entryPrice, markPrice,
// unrealizedPnl, unsettledPnl, liquidationPrice, leverage, isIsolated,
// initialMargin, maintenanceMargin, components, extra; scope: scopeId,
// network, chainId, positions, extra), all left out when empty except
// fetchedAt, which is always written.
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

// Checked by hand against the result records' declarations: responses
// write submitted_at (always), results, raw, extra; a create result index,
// client_order_id, group_id, success, error, order, extra; a cancel result
// index, order_id, client_order_id, success, error, extra; a modify result
// index, order_id, success, error, order, extra; every key but success and
// the time left out when empty.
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

// Every field of every record set, so that each declared key appears once in
// a golden file and its name and place are held. Checked by hand against
// the declarations named above the tests before.
Order EveryOrderKey() {
  Order o = SampleOrder();
  o.RemainingQuantity = "0.5";
  o.AveragePrice = "64990";
  o.TriggerPrice = "64000";
  o.ReduceOnly = true;
  o.UpdatedAt = At(1710115260);
  o.Extra = {{"venue_flag", 1}};
  return o;
}

TEST(AccountRecords, GoldenJSONEveryKey) {
  Account a = SampleAccount();
  a.Subaccount = "sub-1";
  a.Status = "active";
  a.CustodyModel = "exchange";
  a.Extra = {{"tier", "vip"}};
  a.Scopes["spot"].Features = {"lending"};
  a.Scopes["spot"].Balances["BTC"].AvailableToWithdraw = "1.1";
  a.Scopes["spot"].Balances["BTC"].Borrowed = "0.2";
  a.Scopes["spot"].Balances["BTC"].Interest = "0.001";
  a.Scopes["spot"].Balances["BTC"].Extra = {{"frozen", false}};
  a.Scopes["futures"].ScopeID = "perp";
  a.Scopes["futures"].State = ScopeState{.Equity = "1000",
                                         .UsedMargin = "200",
                                         .AvailableMargin = "800",
                                         .MaintenanceMargin = "50",
                                         .InitialMargin = "100",
                                         .UnrealizedPnL = "-12.5",
                                         .MarginRatio = "0.05",
                                         .Extra = {{"mode", "cross"}}};
  testing::ExpectGolden("account_every_key", rec::ToJSON(a));

  BalancesResponse b{.FetchedAt = At(1710115200), .Scopes = a.Scopes, .Raw = json::Raw{"[]"}, .Extra = {{"n", 1}}};
  testing::ExpectGolden("balances_response_every_key", rec::ToJSON(b));

  OrdersResponse orders{.FetchedAt = At(1710115200), .Raw = json::Raw{"{}"}, .Extra = {{"page", 2}}};
  orders.Scopes["spot"] = OrderScope{.ScopeID = "main", .Network = "mainnet", .ChainID = 1,
                                     .Orders = {EveryOrderKey()}, .Extra = {{"x", 1}}};
  testing::ExpectGolden("orders_response_every_key", rec::ToJSON(orders));

  Position p{.Symbol = "BTC-PERP", .Side = "short", .Quantity = "2", .EntryPrice = "60000", .MarkPrice = "61000",
             .UnrealizedPnL = "-2000", .UnsettledPnL = "5", .LiquidationPrice = "80000", .Leverage = 3,
             .IsIsolated = true, .InitialMargin = "40000", .MaintenanceMargin = "2000",
             .Components = {{"funding", "-1"}}, .Extra = {{"adl", 2}}};
  PositionsResponse positions{.FetchedAt = At(1710115200), .Raw = json::Raw{"[0]"}, .Extra = {{"k", "v"}}};
  positions.Scopes["futures"] = PositionScope{.ScopeID = "perp", .Network = "testnet", .ChainID = 42161,
                                              .Positions = {p}, .Extra = {{"x", 1}}};
  testing::ExpectGolden("positions_response_every_key", rec::ToJSON(positions));

  CreateOrdersResponse created{.SubmittedAt = At(1710115200),
                               .Results = {CreateOrderResult{.Index = 2, .ClientOrderID = "c-1", .GroupID = "g1",
                                                             .Success = true, .Error = "partly filled",
                                                             .Order = EveryOrderKey(), .Extra = {{"a", 1}}}},
                               .Raw = json::Raw{"[1]"},
                               .Extra = {{"b", 2}}};
  testing::ExpectGolden("create_orders_response_every_key", rec::ToJSON(created));
  CancelOrdersResponse cancelled{.SubmittedAt = At(1710115200),
                                 .Results = {CancelOrderResult{.Index = 3, .OrderID = "o-1", .ClientOrderID = "c-1",
                                                               .Success = true, .Error = "already gone",
                                                               .Extra = {{"a", 1}}}},
                                 .Raw = json::Raw{"[2]"},
                                 .Extra = {{"b", 2}}};
  testing::ExpectGolden("cancel_orders_response_every_key", rec::ToJSON(cancelled));
  ModifyOrdersResponse modified{.SubmittedAt = At(1710115200),
                                .Results = {ModifyOrderResult{.Index = 4, .OrderID = "o-1", .Success = true,
                                                              .Error = "price rounded", .Order = EveryOrderKey(),
                                                              .Extra = {{"a", 1}}}},
                                .Raw = json::Raw{"[3]"},
                                .Extra = {{"b", 2}}};
  testing::ExpectGolden("modify_orders_response_every_key", rec::ToJSON(modified));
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
