#pragma once
// Parameter records of the exchange commands, as plugins receive them in a
// command's `params` object (camelCase keys), with their checks and the
// decoders of loosely typed parameter maps.
//
// The host decodes a parameter map (ParseCreateOrdersParams or the matching
// ...FromMap), calls Validate and, for createOrders, checks the orders
// against the venue's capabilities (capabilities.hpp); only then is the
// plugin called. Every failure is a plain error whose text names the
// offending field by its JSON path.
//
// Amounts, prices and quantities are decimal text; nothing here parses them.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "plugin_common/datasrc/exchange/account/types.hpp"
#include "plugin_common/trading/market.hpp"

namespace plugin_common::exchange {

using trading::DecimalText;

/// Parameters of getAccount, getBalances and getPositions.
struct GetAccountParams {
  std::vector<account::ScopeType> Scopes;
  /// Always succeeds.
  global::Error Validate() const { return {}; }
  static void Describe(rec::Record<GetAccountParams>& r);
};
struct GetBalancesParams {
  std::vector<account::ScopeType> Scopes;
  global::Error Validate() const { return {}; }
  static void Describe(rec::Record<GetBalancesParams>& r);
};
struct GetPositionsParams {
  std::vector<account::ScopeType> Scopes;
  global::Error Validate() const { return {}; }
  static void Describe(rec::Record<GetPositionsParams>& r);
};

/// Parameters of getOrders.
struct GetOrdersParams {
  bool OpenOnly = false;
  global::Error Validate() const { return {}; }
  static void Describe(rec::Record<GetOrdersParams>& r);
};

/// One order of createOrders.
struct CreateOrderParams {
  rec::Shared<trading::Market> Market;  // shared by the orders of one group
  account::OrderSide Side;
  account::OrderType Type;
  DecimalText Quantity;       // base units (or contracts)
  DecimalText QuoteQuantity;  // an amount of the quote asset
  DecimalText Price;          // limit price
  DecimalText TriggerPrice;   // generic trigger of a conditional order
  DecimalText StopPrice;
  DecimalText TakeProfitPrice;
  DecimalText TrailingAmount;
  DecimalText TrailingPercent;
  DecimalText ActivationPrice;  // where a trailing order starts trailing
  account::TimeInForce TimeInForce;
  bool ReduceOnly = false;
  bool PostOnly = false;
  bool ClosePosition = false;  // close the whole position; no quantity needed
  account::TriggerSource TriggerSource;
  std::string ExpireTime;  // expiry of a "gtd" order
  std::string ClientOrderID;
  std::string GroupID;  // ties the orders of one group together
  std::string PositionSide;
  std::map<std::string, json::Value> Extra;  // venue options, checked against its declared keys

  friend bool operator==(const CreateOrderParams&, const CreateOrderParams&) = default;
  static void Describe(rec::Record<CreateOrderParams>& r);
};

/// Parameters of createOrders.
struct CreateOrdersParams {
  std::vector<CreateOrderParams> Orders;
  bool CancelGroupOnFailure = false;

  /// "orders is required" for no orders, else the first failing rule of the
  /// first failing order, e.g. "orders[1].price is required for type limit".
  /// CancelGroupOnFailure is checked against the venue, not here.
  global::Error Validate() const;
  static void Describe(rec::Record<CreateOrdersParams>& r);
};

/// Parameters of cancelOrders.
struct CancelOrdersParams {
  trading::Market Market;
  std::vector<std::string> IDs;  // venue order ids

  /// Without ids and symbol it is valid (the venue decides what that
  /// cancels); ids need a symbol, and a symbol a known asset type.
  global::Error Validate() const;
  static void Describe(rec::Record<CancelOrdersParams>& r);
};

/// One order of modifyOrders.
struct ModifyOrderParams {
  std::string OrderID;
  DecimalText Price;
  DecimalText TriggerPrice;
  DecimalText Quantity;

  friend bool operator==(const ModifyOrderParams&, const ModifyOrderParams&) = default;
  static void Describe(rec::Record<ModifyOrderParams>& r);
};

/// Parameters of modifyOrders.
struct ModifyOrdersParams {
  trading::Market Market;
  std::vector<ModifyOrderParams> Orders;

  global::Error Validate() const;
  static void Describe(rec::Record<ModifyOrdersParams>& r);
};

/// Parameters of getMarket.
struct GetMarketParams {
  std::string Symbol;
  trading::AssetType AssetType;
  std::string Address;

  global::Error Validate() const;
  static void Describe(rec::Record<GetMarketParams>& r);
};

/// Parameters of getOHLCV.
struct GetOHLCVParams {
  trading::Market Market;
  std::string Timeframe;  // the timeframe's text form ("1h")
  std::optional<global::Time> StartTime;
  std::optional<global::Time> EndTime;
  std::int64_t Limit = 0;  // most candles wanted
  std::string Sort;
  std::int64_t CacheForSeconds = 0;  // how long the host may cache the answer

  global::Error Validate() const;
  static void Describe(rec::Record<GetOHLCVParams>& r);
};

/// Parameters of ohlcvStream; checked like GetOHLCVParams.
struct OHLCVStreamParams {
  trading::Market Market;
  std::string Timeframe;

  global::Error Validate() const;
  static void Describe(rec::Record<OHLCVStreamParams>& r);
};

/// Decodes createOrders parameters: only the keys "orders" and
/// "cancelGroupOnFailure", a boolean flag, a list of objects whose keys are
/// all AcceptedOrderKeys(), each decoded by MapToStruct. Fails on the first
/// problem; keys are visited in sorted order, so the same input always gives
/// the same message.
global::Result<CreateOrdersParams> ParseCreateOrdersParams(const json::Value& params);

/// Never fails: "ids" through NormalizeStringsAny, "market" decoded when it
/// is an object (a decoding error is ignored).
CancelOrdersParams CancelOrdersParamsFromMap(const json::Value& params);

/// Never fails: "market" as for cancelOrders; list elements of "orders" that
/// are objects and decode become orders, the others are skipped.
ModifyOrdersParams ModifyOrdersParamsFromMap(const json::Value& params);

/// Never fails: "symbol", "assetType" and "address" when they are text.
GetMarketParams GetMarketParamsFromMap(const json::Value& params);

/// The keys one createOrders order may carry: the option-map key of each
/// field of CreateOrderParams (the 22 keys). Built once, read-only.
const std::set<std::string, std::less<>>& AcceptedOrderKeys();

/// The six asset types joined by ", ".
const std::string& AssetTypeList();

/// Empty or one of the six asset types, else
/// "%s %q is unknown (want one of %s)" (label, value, AssetTypeList()).
global::Error ValidateOptionalAssetType(std::string_view label, const trading::AssetType& value);

}  // namespace plugin_common::exchange
