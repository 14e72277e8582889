#pragma once
// Calendar buckets for candles and reminders. Each works on the wall clock of
// the time's own location and returns a time in that location.

#include "global/time.hpp"

namespace global {

/// Same date, hour and minute; seconds and fraction zero.
Time StartOfMinute(const Time& t);
/// Same date and hour; minutes and below zero.
Time StartOfHour(const Time& t);
/// Midnight at the start of the same date.
Time StartOfDay(const Time& t);
/// Midnight at the start of the Monday on or before the date.
Time StartOfWeek(const Time& t);
/// Midnight of the first day of the month.
Time StartOfMonth(const Time& t);
/// Midnight of January 1.
Time StartOfYear(const Time& t);

/// True when `a` is after `b` or both are the same instant.
inline bool AfterOrEqual(const Time& a, const Time& b) { return !a.Before(b); }

}  // namespace global
