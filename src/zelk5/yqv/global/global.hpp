#pragma once
// The strategy system's stored records besides the trigger (accounts,
// ranges, signals, trades), the small vocabulary around them and the
// package logger every part of the strategy system writes through.

#include <cstdint>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/logging.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace zelk5::yqv::global {

using Time = ::global::Time;

/// "BUY" or "SELL".
using Direction = std::string;
inline constexpr const char* kDirBuy = "BUY";
inline constexpr const char* kDirSell = "SELL";
/// "LONG" or "SHORT".
using Side = std::string;
inline constexpr const char* kSideLong = "LONG";
inline constexpr const char* kSideShort = "SHORT";
/// "incomplete" (window not finished), "active" (breakouts are measured
/// against it), "past" (a newer range replaced it).
using RangeStatus = std::string;
inline constexpr const char* kRangeIncomplete = "incomplete";
inline constexpr const char* kRangeActive = "active";
inline constexpr const char* kRangePast = "past";
/// "open" or "closed".
using TradeStatus = std::string;
inline constexpr const char* kTradeOpen = "open";
inline constexpr const char* kTradeClosed = "closed";
/// How a signal is executed; the engine writes "MARKET".
using ExecType = std::string;
inline constexpr const char* kExecMarket = "MARKET";
using AggressionLevel = std::int64_t;

/// "LONG" for exactly "BUY", else "SHORT".
Side ToSide(const Direction& d);
/// "SELL" for exactly "BUY", else "BUY".
Direction Invert(const Direction& d);

/// A trade's market: the symbol alone.
struct Market {
  std::string Symbol;
  const std::string& String() const { return Symbol; }
  static void Describe(rec::Record<Market>& r);
};

struct Account {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t ConnectionID = 0;
  std::string AccountCurrency;
  std::string Email;

  static const char* TableName() { return "zelk5_yqv_account"; }
  static void Describe(rec::Record<Account>& r);
};

struct Range {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t TriggerID = 0;
  Time StartTime;
  Time EndTime;  // exclusive
  std::string Top;
  std::string Bottom;
  yqv::global::RangeStatus Status;
  Time CreatedAt;
  Time UpdatedAt;

  static const char* TableName() { return "zelk5_yqv_ranges"; }
  static void Describe(rec::Record<Range>& r);
};

struct Signal {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t AccountID = 0;
  std::uint64_t TriggerID = 0;
  std::uint64_t RangeID = 0;
  yqv::global::Direction Direction;
  std::string QuoteAmount;
  std::string BaseAmount;
  std::string BaseCurrency;
  Time GeneratedAt;
  std::string Price;
  std::string StopLoss;
  std::string TakeProfit;
  yqv::global::AggressionLevel AggressionLevel = 0;
  ExecType ExecutionType;

  static const char* TableName() { return "zelk5_yqv_signals"; }
  static void Describe(rec::Record<Signal>& r);
};

struct Trade {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t TriggerID = 0;
  std::uint64_t RangeID = 0;
  std::uint64_t SignalID = 0;
  yqv::global::Market Market;
  std::uint64_t AccountID = 0;
  std::string Size;
  std::string AvgEntryPrice;
  yqv::global::Direction Direction;
  Time Opened;
  Time Closed;
  yqv::global::TradeStatus Status;

  static const char* TableName() { return "zelk5_yqv_trade"; }
  static void Describe(rec::Record<Trade>& r);

  /// Updates the row when the trade has an ID, else inserts it.
  ::global::Error Save(const db::DB& h);
};

/// The sentinel of a store call made without a database handle.
extern const ::global::Error kErrNoDatabase;

/// Creates or brings up to date the five tables on `h`, in the order
/// accounts, ranges, trades, signals, triggers.
void EnsureTables(const db::DB& h);

/// The strategy app's ID, which names its logger and its tables' prefix.
inline constexpr std::string_view kAppID = "zelk5_yqv";

/// The strategy system's logger: its lines start with the app ID as their
/// tag ("[zelk5_yqv] ") and carry it for the log store. The engine, its
/// live trading (the orders a live signal places) and the manager log under
/// their part's tag instead ("[zelk5_yqv:strat] ", "[zelk5_yqv:live] ",
/// "[zelk5_yqv:manager] "), with the same app ID.
const logging::Logger& Log();
const logging::Logger& StratLog();
const logging::Logger& LiveLog();
const logging::Logger& ManagerLog();

}  // namespace zelk5::yqv::global
