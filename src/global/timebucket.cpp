#include "global/timebucket.hpp"

namespace global {

// Each bucket rebuilds the wall clock through Time::Date, so a bucket start
// that falls into a zone change is resolved the same way as any other date.

Time StartOfMinute(const Time& t) {
  return Time::Date(t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(), 0, 0, t.Loc());
}

Time StartOfHour(const Time& t) { return Time::Date(t.Year(), t.Month(), t.Day(), t.Hour(), 0, 0, 0, t.Loc()); }

Time StartOfDay(const Time& t) { return Time::Date(t.Year(), t.Month(), t.Day(), 0, 0, 0, 0, t.Loc()); }

Time StartOfWeek(const Time& t) {
  const int since_monday = (t.Weekday() + 6) % 7;  // Sunday (0) goes back six days
  return Time::Date(t.Year(), t.Month(), t.Day() - since_monday, 0, 0, 0, 0, t.Loc());
}

Time StartOfMonth(const Time& t) { return Time::Date(t.Year(), t.Month(), 1, 0, 0, 0, 0, t.Loc()); }

Time StartOfYear(const Time& t) { return Time::Date(t.Year(), 1, 1, 0, 0, 0, 0, t.Loc()); }

}  // namespace global
