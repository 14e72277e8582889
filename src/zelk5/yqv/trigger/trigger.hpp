#pragma once
// A trigger: what the strategy trades (account, market, timeframe) and on
// which recurring price window (range type and schedule), with its breakout,
// risk and scale-out rules. One strategy runs per enabled trigger.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "global/rec.hpp"
#include "global/time.hpp"
#include "plugin_common/trading/market.hpp"
#include "timeframes/timeframe.hpp"

namespace zelk5::yqv::trigger {

inline constexpr const char* kTableName = "zelk5_yqv_triggers";

/// One scale-out step: at `Progress` of the way to the target, close
/// `Amount` of the position with an order of `OrderType`.
struct ScaleOutLevel {
  double Progress = 0;
  double Amount = 0;
  std::string OrderType;

  friend bool operator==(const ScaleOutLevel&, const ScaleOutLevel&) = default;
  static void Describe(rec::Record<ScaleOutLevel>& r);
};

using ScaleOutLevels = std::vector<ScaleOutLevel>;
using StringSlice = std::vector<std::string>;

struct Trigger {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t AccountID = 0;
  std::string RangeType;  // "weekday", "monthly", "multi_weekday", "custom"
  std::string StartDay;
  std::string StartTime;  // "HH:MM", UTC
  std::string EndDay;
  std::string EndTime;
  int DayOfMonth = 0;
  double CustomRangeTop = 0;
  double CustomRangeBottom = 0;
  StringSlice SelectedDays;
  plugin_common::trading::Market Market;
  timeframes::Timeframe Timeframe;
  int MaxFlips = 0;
  bool ResetStateOnLive = false;
  std::string AllowedDir;  // "both", "long only", "short only"
  double ReqBreakoutDelta = 0;
  double MaxBreakoutDelta = 0;
  double TpMultiple = 0;
  bool TpFromClose = false;
  double RiskAmount = 0;
  double HardStopMultiple = 0;
  bool ScaleOutEnabled = false;
  trigger::ScaleOutLevels ScaleOutLevels;
  bool Enabled = false;
  ::global::Time CreatedAt;
  ::global::Time UpdatedAt;
  std::optional<::global::Time> DeletedAt;
  std::string ExecutionState;  // of the running strategy; never stored

  static const char* TableName() { return kTableName; }
  static void Describe(rec::Record<Trigger>& r);

  /// The one-line schedule text ("Mon 09:00 - Fri 17:00", "1st of month
  /// 09:00 - 17:00", "Mon, Wed, Fri 08:00 - 10:00", "Custom: 100 / 90").
  std::string FormatTimeRange() const;
};

/// Gives every column whose zero value means "not chosen" its default, as a
/// new row gets it: maxBreakoutDelta 3, maxFlips 1, riskAmount 100,
/// tpMultiple and hardStopMultiple 1, allowedDir "both", rangeType
/// "weekday", enabled true. Updates write values as given and skip this.
void ApplyInsertDefaults(Trigger& t);

/// The short English name ("Mon") of a day name in any letter case; any
/// other text comes back unchanged.
std::string ShortDayName(const std::string& day);
/// 1st, 2nd, 3rd, 4th, 11th, 12th, 13th, 21st, ...
std::string Ordinal(int n);

}  // namespace zelk5::yqv::trigger
