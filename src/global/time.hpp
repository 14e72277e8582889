#pragma once
// Points in time with nanosecond precision and a location.
//
// `Time` follows Go's time.Time because the system's texts and JSON forms are
// written that way: the zero value is 0001-01-01T00:00:00Z, layouts are
// written against the reference time "Mon Jan 2 15:04:05 MST 2006", and
// calendar fields are read in the time's own location.
//
//   auto t = global::Time::Date(2024, 3, 1, 9, 30, 0, 0, global::Location::UTC());
//   t.Format("02.01.2006 15:04");      // "01.03.2024 09:30"
//   t.String();                        // "2024-03-01T09:30:00Z"
//
// `Time::Now()` reads the program's clock (clk::Default()); tests install a
// clk::Fake with clk::ScopedDefault and move it. Values are immutable
// and safe to share between threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "global/error.hpp"

namespace global {

namespace internal {
struct LocationData;
}

/// The zone in effect at one instant of a location.
struct ZoneInfo {
  std::string name;        // abbreviation ("UTC", "EST", "CEST") or a fixed zone's name
  int offset = 0;          // seconds east of UTC
  std::int64_t start = 0;  // Unix seconds where this zone starts (inclusive)
  std::int64_t end = 0;    // Unix seconds where it ends (exclusive)
};

/// A time zone: UTC, a fixed offset with a name, or an IANA zone.
/// Cheap to copy; a default-constructed Location is UTC.
class Location {
 public:
  Location() = default;

  static Location UTC();
  /// The process's local zone (TZ or /etc/localtime); UTC when unknown.
  static Location Local();

  /// The zone's name: "UTC", the fixed zone's name or the IANA name.
  const std::string& Name() const;
  bool IsUTC() const { return data_ == nullptr; }

  /// The zone in effect at Unix second `unix_sec`.
  ZoneInfo Lookup(std::int64_t unix_sec) const;

  /// Same zone definition (UTC, same fixed name and offset, or same IANA zone).
  friend bool operator==(const Location& a, const Location& b);

 private:
  friend Location FixedZone(std::string name, int offset_seconds);
  friend Result<Location> LoadLocation(std::string_view name);
  explicit Location(std::shared_ptr<const internal::LocationData> d) : data_(std::move(d)) {}

  std::shared_ptr<const internal::LocationData> data_;  // null means UTC
};

/// A location that always uses `offset_seconds` east of UTC and prints `name`
/// for the MST layout element (an empty name prints the offset as "-0500").
Location FixedZone(std::string name, int offset_seconds);

/// The IANA zone `name` from the system's tz database; "" and "UTC" give UTC,
/// "Local" the local zone. Fails with "unknown time zone NAME".
Result<Location> LoadLocation(std::string_view name);

/// "January".."December" for 1..12.
std::string_view MonthName(int month);
/// "Sunday".."Saturday" for 0..6.
std::string_view WeekdayName(int weekday);

/// All calendar fields of a time in its location, read at once.
struct CalendarFields {
  int year, month, day;        // month 1..12, day 1..31
  int hour, minute, second;    // 24-hour clock
  int weekday;                 // 0 = Sunday
  int yday;                    // 1..366
};

inline constexpr const char* kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr const char* kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr const char* kDateTime = "2006-01-02 15:04:05";
inline constexpr const char* kDateOnly = "2006-01-02";
inline constexpr const char* kTimeOnly = "15:04:05";

class Time {
 public:
  static constexpr const char* kTypeName = "time.Time";
  /// Unix seconds of 0001-01-01T00:00:00Z, the zero time.
  static constexpr std::int64_t kZeroUnix = -62135596800;

  /// The zero time, 0001-01-01T00:00:00Z.
  Time() = default;

  /// The current time in UTC from the program's clock (clk::Default()).
  static Time Now();
  static Time FromSys(std::chrono::system_clock::time_point tp);
  /// `sec` and `nsec` since 1970-01-01 UTC; nsec may lie outside [0, 1e9).
  /// Here and in Add and Truncate, a time beyond the range of the seconds
  /// is the earliest (INT64_MIN s) or latest (INT64_MAX s + 999999999 ns).
  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);
  static Time FromUnixMilli(std::int64_t ms);
  static Time FromUnixNano(std::int64_t ns);

  /// The time of the given wall clock in `loc`, normalising out-of-range
  /// fields as Go does (month 13 is January of the next year, Oct 32 is
  /// Nov 1, ...). In a gap of a zone change the result is a time that is
  /// correct in one of the two zones involved, as Go chooses it.
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec,
                   const Location& loc);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

  std::chrono::system_clock::time_point ToSys() const;
  std::int64_t Unix() const { return sec_; }
  std::int64_t UnixMilli() const;
  std::int64_t UnixMicro() const;
  /// Nanoseconds since 1970; undefined outside roughly the years 1678..2262.
  std::int64_t UnixNano() const;

  const Location& Loc() const { return loc_; }
  Time In(const Location& loc) const;
  Time UTC() const { return In(Location::UTC()); }
  /// The zone in effect at this time in its location.
  ZoneInfo Zone() const { return loc_.Lookup(sec_); }

  Time Add(std::chrono::nanoseconds d) const;
  template <class R, class P>
  Time Add(std::chrono::duration<R, P> d) const {
    return Add(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }
  /// Adds years, months and days to the wall clock, normalised as Date does.
  Time AddDate(int years, int months, int days) const;
  /// this - u, saturated at the limits of a nanosecond count.
  std::chrono::nanoseconds Sub(const Time& u) const;
  /// Rounds down to a multiple of `d` since the zero time (d <= 0: unchanged).
  Time Truncate(std::chrono::nanoseconds d) const;

  bool Before(const Time& u) const { return Compare(u) < 0; }
  bool After(const Time& u) const { return Compare(u) > 0; }
  /// Same instant, whatever the locations.
  bool Equal(const Time& u) const { return Compare(u) == 0; }
  /// -1, 0 or +1 comparing the instants.
  int Compare(const Time& u) const;

  // Calendar fields in the time's location. Calendar() reads them all with
  // one zone lookup.
  CalendarFields Calendar() const;
  int Year() const;
  int Month() const;    // 1..12
  int Day() const;      // 1..31
  int Hour() const;     // 0..23
  int Minute() const;   // 0..59
  int Second() const;   // 0..59
  int Nanosecond() const { return nsec_; }
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1..366

  /// The time written with a Go layout (elements of the reference time
  /// "Mon Jan 2 15:04:05 MST 2006": 2006 06 01 1 Jan January 02 2 _2 002 15
  /// 03 3 04 4 05 5 PM pm Mon Monday MST -0700 -07:00 -07 Z07:00 Z0700 Z07
  /// .000 .999 ,000 ...). Other text is copied.
  std::string Format(std::string_view layout) const;
  /// RFC 3339 with the fraction's trailing zeros trimmed: "2024-03-01T09:30:00.5+01:00".
  std::string String() const { return Format(kRFC3339Nano); }

  /// Same instant and same location (Equal ignores the location).
  friend bool operator==(const Time& a, const Time& b) {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_ && a.loc_ == b.loc_;
  }
  friend std::ostream& operator<<(std::ostream& os, const Time& t);

 private:
  Time(std::int64_t sec, std::int32_t nsec, Location loc) : sec_(sec), nsec_(nsec), loc_(std::move(loc)) {}

  std::int64_t sec_ = kZeroUnix;  // Unix seconds
  std::int32_t nsec_ = 0;         // [0, 1e9)
  Location loc_;
};

/// Parses `value` written with a Go layout. Missing date fields default to
/// January 1 of year 0; a zone offset gives a fixed zone (UTC for +00:00 or
/// "Z"), otherwise the result is in UTC. Errors read as Go's, e.g.
/// `parsing time "x" as "2006-01-02": cannot parse "x" as "2006"`.
Result<Time> Parse(std::string_view layout, std::string_view value);
/// As Parse, but a value without zone information is taken in `loc`.
Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Location& loc);
/// Parses "2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)".
Result<Time> ParseRFC3339(std::string_view value);

/// JSON form: the RFC 3339 text with nanoseconds ("2006-01-02T15:04:05.999999999Z07:00").
void to_json(nlohmann::json& j, const Time& t);
/// Reads the RFC 3339 text (null gives the zero time); throws
/// nlohmann::json::other_error on any other value.
void from_json(const nlohmann::json& j, Time& t);

}  // namespace global
