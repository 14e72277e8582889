#pragma once
// Where the candles of a higher timeframe open, on the UTC wall clock
// whatever zone the timeframe names: the SQL expression the candle store
// groups its one-minute rows by, and the same rule in C++ for the live
// stitcher, so live and history candles share their open times.
//
//   "m", "h" and "D" of 1: V-minute (V-hour, one-day) buckets counted from
//       each UTC midnight. Minute counts of 60 or more that are not whole
//       hours (90m) follow the same rule: V-minute buckets from midnight.
//   "D" above 1: V-day buckets counted from 2000-01-01.
//   "W": Monday 00:00; above 1, 7V-day buckets counted from Monday 2000-01-03.
//   "M", "Y": the first of the month (year); above 1, V-month (V-year)
//       buckets counted from January 2000.
// Exports group minute counts under 60 from the start of each UTC hour
// instead (45m opens at :00 and :45); the two agree when V divides 60.

#include <cstdint>
#include <optional>
#include <string>

#include "global/error.hpp"
#include "plugin_common/trading/timeframe.hpp"

namespace market_proxy {

using Timeframe = plugin_common::trading::Timeframe;

/// Largest timeframe count the buckets accept; larger ones are refused.
inline constexpr std::uint64_t kMaxBucketValue = 100'000;

/// Which grouping an expression is for.
enum class BucketStyle { kHistory, kExport };

/// Whether `tf` can be bucketed: a count from 1 to kMaxBucketValue and one
/// of the six units. Error "unsupported timeframe %q".
global::Error CheckBucketTimeframe(const Timeframe& tf);

/// True for one-minute timeframes (any zone), which are served raw.
bool IsOneMinute(const Timeframe& tf);

/// The SQL expression of a row's bucket start (a TIMESTAMP on the UTC wall
/// clock) over the TIMESTAMPTZ column `openTime`. Built from the count and
/// fixed text only. One-minute timeframes give "timezone('UTC', openTime)".
global::Result<std::string> BucketExpression(const Timeframe& tf, BucketStyle style);

/// The bucket start of the minute at Unix second `t`, in Unix seconds;
/// nullopt for a timeframe that CheckBucketTimeframe refuses.
std::optional<std::int64_t> BucketStart(const Timeframe& tf, std::int64_t t,
                                        BucketStyle style = BucketStyle::kHistory);

}  // namespace market_proxy
