#include "global/timebucket.hpp"

namespace global {

// Each bucket rebuilds the wall clock through Time::Date, so a bucket start
// that falls into a zone change is resolved the same way as any other date.
// A wall clock that a change back repeats (02:00 to 03:00 on the last
// October Sunday in Berlin) exists twice; the start of a time's bucket is
// never after the time, so a start that Date placed in the later
// occurrence moves to the earlier one, which has the time's own offset.

namespace {

Time NotAfter(Time start, const Time& t) {
  if (!start.After(t)) return start;
  const int shift = start.Zone().offset - t.Zone().offset;  // negative: the earlier occurrence
  Time earlier = start.Add(std::chrono::seconds(shift));
  return earlier.After(t) ? start : earlier;
}

}  // namespace

Time StartOfMinute(const Time& t) {
  const CalendarFields c = t.Calendar();
  return NotAfter(Time::Date(c.year, c.month, c.day, c.hour, c.minute, 0, 0, t.Loc()), t);
}

Time StartOfHour(const Time& t) {
  const CalendarFields c = t.Calendar();
  return NotAfter(Time::Date(c.year, c.month, c.day, c.hour, 0, 0, 0, t.Loc()), t);
}

Time StartOfDay(const Time& t) {
  const CalendarFields c = t.Calendar();
  return NotAfter(Time::Date(c.year, c.month, c.day, 0, 0, 0, 0, t.Loc()), t);
}

Time StartOfWeek(const Time& t) {
  const CalendarFields c = t.Calendar();
  const int since_monday = (c.weekday + 6) % 7;  // Sunday (0) goes back six days
  return NotAfter(Time::Date(c.year, c.month, c.day - since_monday, 0, 0, 0, 0, t.Loc()), t);
}

Time StartOfMonth(const Time& t) {
  const CalendarFields c = t.Calendar();
  return NotAfter(Time::Date(c.year, c.month, 1, 0, 0, 0, 0, t.Loc()), t);
}

Time StartOfYear(const Time& t) { return NotAfter(Time::Date(t.Year(), 1, 1, 0, 0, 0, 0, t.Loc()), t); }

}  // namespace global
