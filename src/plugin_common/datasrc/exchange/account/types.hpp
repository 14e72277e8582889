#pragma once
// The text vocabularies of account, order and position records. Each is
// plain text on the wire; comparisons are exact and case-sensitive.

#include <string>

namespace plugin_common::exchange::account {

/// "buy" or "sell"; "unknown" (what Invert gives for anything else) counts
/// as no side.
using OrderSide = std::string;
inline constexpr const char* kSideBuy = "buy";
inline constexpr const char* kSideSell = "sell";
inline constexpr const char* kSideUnknown = "unknown";

/// "market", "limit", "stop", "stop_limit", "stop_market", "take_profit",
/// "take_profit_limit", "take_profit_market", "trailing_stop"; "unknown"
/// counts as no type.
using OrderType = std::string;
inline constexpr const char* kTypeMarket = "market";
inline constexpr const char* kTypeLimit = "limit";
inline constexpr const char* kTypeStop = "stop";
inline constexpr const char* kTypeStopLimit = "stop_limit";
inline constexpr const char* kTypeStopMarket = "stop_market";
inline constexpr const char* kTypeTakeProfit = "take_profit";
inline constexpr const char* kTypeTakeProfitLimit = "take_profit_limit";
inline constexpr const char* kTypeTakeProfitMarket = "take_profit_market";
inline constexpr const char* kTypeTrailingStop = "trailing_stop";
inline constexpr const char* kTypeUnknown = "unknown";

/// "gtc", "ioc", "fok", "post_only", "day", "gtx", "gtd"; only "gtd" needs
/// an expiry time.
using TimeInForce = std::string;
inline constexpr const char* kTifGTC = "gtc";
inline constexpr const char* kTifIOC = "ioc";
inline constexpr const char* kTifFOK = "fok";
inline constexpr const char* kTifPostOnly = "post_only";
inline constexpr const char* kTifDay = "day";
inline constexpr const char* kTifGTX = "gtx";
inline constexpr const char* kTifGTD = "gtd";

/// The price that fires a conditional order: "last", "mark" or "index".
using TriggerSource = std::string;
inline constexpr const char* kTriggerLast = "last";
inline constexpr const char* kTriggerMark = "mark";
inline constexpr const char* kTriggerIndex = "index";

/// A balance or order scope; the host asks for "spot" and "futures", a
/// venue may report others.
using ScopeType = std::string;
inline constexpr const char* kScopeSpot = "spot";
inline constexpr const char* kScopeFutures = "futures";

// Free text set by the plugin; the system interprets no value.
using AccountType = std::string;
using CustodyModel = std::string;
using Network = std::string;
using OrderStatus = std::string;

/// "sell" for "buy", "buy" for "sell", "unknown" for anything else.
OrderSide Invert(const OrderSide& side);

/// True exactly for "last", "mark" and "index".
bool Valid(const TriggerSource& source);

}  // namespace plugin_common::exchange::account
