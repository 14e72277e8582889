#pragma once
// Calendar starts of a time for plugins: minute, hour, day, week (Monday),
// month and year. They are the host's own buckets (global/timebucket.hpp),
// so a candle that a plugin aligns opens where the host aligns it.
//
// Each result keeps the input's location (UTC when it has none) and is
// built from the calendar fields read in that location. Pure functions;
// safe from any thread.

#include "global/time.hpp"

namespace plugin_common::utils {

/// Same date, hour and minute; seconds and fraction zero.
global::Time StartOfMinute(const global::Time& t);
/// Same date and hour; minutes and below zero.
global::Time StartOfHour(const global::Time& t);
/// 00:00 of the same date.
global::Time StartOfDay(const global::Time& t);
/// 00:00 of the Monday on or before the date (a Sunday goes back six days).
global::Time StartOfWeek(const global::Time& t);
/// 00:00 on the first day of the month.
global::Time StartOfMonth(const global::Time& t);
/// 00:00 on 1 January.
global::Time StartOfYear(const global::Time& t);

}  // namespace plugin_common::utils
