#include "global/timebucket.hpp"

namespace global {

// Each bucket rebuilds the wall clock through Time::Date, so a bucket start
// that falls into a zone change is resolved the same way as any other date.

Time StartOfMinute(const Time& t) {
  const CalendarFields c = t.Calendar();
  return Time::Date(c.year, c.month, c.day, c.hour, c.minute, 0, 0, t.Loc());
}

Time StartOfHour(const Time& t) {
  const CalendarFields c = t.Calendar();
  return Time::Date(c.year, c.month, c.day, c.hour, 0, 0, 0, t.Loc());
}

Time StartOfDay(const Time& t) {
  const CalendarFields c = t.Calendar();
  return Time::Date(c.year, c.month, c.day, 0, 0, 0, 0, t.Loc());
}

Time StartOfWeek(const Time& t) {
  const CalendarFields c = t.Calendar();
  const int since_monday = (c.weekday + 6) % 7;  // Sunday (0) goes back six days
  return Time::Date(c.year, c.month, c.day - since_monday, 0, 0, 0, 0, t.Loc());
}

Time StartOfMonth(const Time& t) {
  const CalendarFields c = t.Calendar();
  return Time::Date(c.year, c.month, 1, 0, 0, 0, 0, t.Loc());
}

Time StartOfYear(const Time& t) { return Time::Date(t.Year(), 1, 1, 0, 0, 0, 0, t.Loc()); }

}  // namespace global
