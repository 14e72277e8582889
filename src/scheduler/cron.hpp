#pragma once
// Cron patterns of the task scheduler.
//
//   auto s = scheduler::ParseCron("TZ=Europe/Berlin 0 30 9 * * MON-FRI");
//   auto next = s->Next(global::Time::Now());   // nullopt: no occurrence
//
// Syntax: 5 fields (minute hour day-of-month month day-of-week, second 0)
// or 6 with a leading seconds field. Each field is a comma list of "*" or
// "?", a value, a range "a-b", optionally followed by a step "/n" ("a/n"
// runs from a to the field's maximum). Months and weekdays take their
// three-letter English names in any case; weekday 7 is Sunday. When both
// day fields are restricted a day matching either runs; when one of them
// is "*" or "?" the other decides. Descriptors: @yearly, @annually,
// @monthly, @weekly, @daily, @midnight, @hourly and "@every <duration>"
// (a fixed delay of at least one second). A leading "TZ=<zone>" or
// "CRON_TZ=<zone>" evaluates the pattern on that zone's wall clock; the
// default is UTC.
//
// Wall-clock times that a daylight-saving change skips do not occur, and
// times it repeats occur twice (once per instant), so "0 * * * *" runs
// every real hour in every zone.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "global/error.hpp"
#include "global/time.hpp"

namespace scheduler {

/// How far ahead Next looks before it gives up on a pattern.
inline constexpr int kCronSearchYears = 5;

/// A parsed pattern. Immutable after parsing; safe to share between threads.
class CronSchedule {
 public:
  /// The first occurrence strictly after `after` (at whole seconds), or
  /// nothing when there is none within kCronSearchYears.
  std::optional<global::Time> Next(const global::Time& after) const;

  /// True when `t` (at whole seconds, read on the pattern's zone) is an
  /// occurrence. "@every" patterns match nothing.
  bool Matches(const global::Time& t) const;

  /// The zone the pattern is evaluated in.
  const global::Location& Zone() const { return zone_; }
  /// "@every" patterns: the fixed delay; zero otherwise.
  std::chrono::nanoseconds Every() const { return every_; }

 private:
  friend global::Result<CronSchedule> ParseCron(std::string_view pattern);
  bool DayMatches(int day, int weekday) const;

  std::uint64_t second_ = 0, minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  bool dom_any_ = false, dow_any_ = false;
  std::chrono::nanoseconds every_{0};
  global::Location zone_;
};

/// Parses `pattern`. Fails with a text naming the problem ("expected 5 or
/// 6 fields, found 4: ...", "unknown time zone ...", "end of range (31)
/// above maximum (30): ..."), and with "pattern has no next occurrence"
/// when nothing matches within kCronSearchYears ("0 0 30 2 *"). Zone
/// names are taken only from the tz database's list of zone names.
global::Result<CronSchedule> ParseCron(std::string_view pattern);

/// Parses a duration: a sequence of decimal numbers, each with an optional
/// fraction and followed by one of the units h, m, s, ms, us, µs, ns
/// ("1m30s", "1.5h"), optionally signed; "0" alone is zero. Values beyond
/// the range of a 64-bit count of nanoseconds are refused.
global::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace scheduler
