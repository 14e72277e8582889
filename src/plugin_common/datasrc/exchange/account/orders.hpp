#pragma once
// Order records and the per-order results of the order commands. JSON keys
// are snake_case; every key is left out when empty except `success` and the
// points in time (a zero time is written as 0001-01-01T00:00:00Z).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "plugin_common/datasrc/exchange/account/balances.hpp"
#include "plugin_common/datasrc/exchange/account/types.hpp"

namespace plugin_common::exchange::account {

/// One order as the venue reports it; prices and quantities are decimal text.
struct Order {
  std::string OrderID;
  std::string ClientOrderID;
  std::string Symbol;
  OrderSide Side;
  OrderType Type;
  OrderStatus Status;
  std::string Price;
  std::string Quantity;
  std::string ExecutedQuantity;
  std::string RemainingQuantity;
  std::string AveragePrice;
  std::string TriggerPrice;
  account::TriggerSource TriggerSource;
  account::TimeInForce TimeInForce;
  bool ReduceOnly = false;
  bool PostOnly = false;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  std::map<std::string, std::string> Components;
  ExtraFields Extra;
  static void Describe(rec::Record<Order>& r);
};

struct OrderScope {
  std::string ScopeID;
  account::Network Network;
  std::int64_t ChainID = 0;
  std::vector<Order> Orders;
  ExtraFields Extra;
  static void Describe(rec::Record<OrderScope>& r);
};

/// Result of getOrders.
struct OrdersResponse {
  global::Time FetchedAt;
  std::map<ScopeType, OrderScope> Scopes;
  json::Raw Raw;
  ExtraFields Extra;
  static void Describe(rec::Record<OrdersResponse>& r);
};

// ---- per-order results, one per submitted order in submission order ----

struct CreateOrderResult {
  std::int64_t Index = 0;  // position in the request
  std::string ClientOrderID;
  std::string GroupID;
  bool Success = false;  // always written
  std::string Error;
  std::optional<account::Order> Order;
  ExtraFields Extra;
  static void Describe(rec::Record<CreateOrderResult>& r);
};

struct CancelOrderResult {
  std::int64_t Index = 0;
  std::string OrderID;
  std::string ClientOrderID;
  bool Success = false;
  std::string Error;
  ExtraFields Extra;
  static void Describe(rec::Record<CancelOrderResult>& r);
};

struct ModifyOrderResult {
  std::int64_t Index = 0;
  std::string OrderID;
  bool Success = false;
  std::string Error;
  std::optional<account::Order> Order;
  ExtraFields Extra;
  static void Describe(rec::Record<ModifyOrderResult>& r);
};

struct CreateOrdersResponse {
  global::Time SubmittedAt;
  std::vector<CreateOrderResult> Results;
  json::Raw Raw;
  ExtraFields Extra;
  static void Describe(rec::Record<CreateOrdersResponse>& r);
};

struct CancelOrdersResponse {
  global::Time SubmittedAt;
  std::vector<CancelOrderResult> Results;
  json::Raw Raw;
  ExtraFields Extra;
  static void Describe(rec::Record<CancelOrdersResponse>& r);
};

struct ModifyOrdersResponse {
  global::Time SubmittedAt;
  std::vector<ModifyOrderResult> Results;
  json::Raw Raw;
  ExtraFields Extra;
  static void Describe(rec::Record<ModifyOrdersResponse>& r);
};

}  // namespace plugin_common::exchange::account
