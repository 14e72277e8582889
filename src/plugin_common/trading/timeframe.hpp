#pragma once
// Timeframes: the length of one candle (a count and a unit) and the zone in
// which its calendar boundaries are taken, with the text form ("15m", "4h",
// "1D:Europe/Berlin") and the rules that say where candles open and close.
// Plugins and the host share this one type; the host's package `timeframes`
// stores it in its table `timeframes`.
//
//   auto tf = plugin_common::trading::TimeframeFromString("1D:Europe/Berlin");
//   tf->LastOpen(t);            // 00:00 Berlin time of t's day
//   tf->CloseTime(t);           // that open plus 1440 minutes
//   tf->StringWithLocation();   // "1D:Europe/Berlin"
//
// Calendar fields (minute of the hour, hour of the day, day of the year,
// weekday, month) are read in the timeframe's zone, UTC when it has none;
// weeks start on Monday; seconds are never checked. The alignment
// operations never fail: a zero count opens nowhere and leaves times at
// their cut minute or hour instead of dividing by zero.
//
// Values are plain data, safe to copy and to use from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace plugin_common::trading {

/// The unit of a timeframe, one case-sensitive letter: "m" minute, "h" hour,
/// "D" day, "W" week, "M" month, "Y" year ("d", "w", "y" and "H" are not
/// units). A Unit holds whatever text it was given (a request body may carry
/// any); `IsValid` tells whether it is one of the six. In JSON it is that
/// text; in a database column the letter.
class Unit {
 public:
  static constexpr std::string_view kMinute = "m";
  static constexpr std::string_view kHour = "h";
  static constexpr std::string_view kDay = "D";
  static constexpr std::string_view kWeek = "W";
  static constexpr std::string_view kMonth = "M";
  static constexpr std::string_view kYear = "Y";

  Unit() = default;
  Unit(std::string_view text) : text_(text) {}  // NOLINT: a unit is written as its letter
  Unit(const char* text) : text_(text) {}       // NOLINT

  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }
  /// None for the six letters; otherwise "unknown timeframe unit %q" with
  /// the whole text (also for the empty text and longer ones).
  global::Error IsValid() const;
  /// The unit's letter, or 0 when the text is not one of the six.
  char Letter() const;
  /// Nominal minutes of one unit: 1, 60, 1440, 10080, 43200 (30 days),
  /// 525600 (365 days); 1 for any other text.
  std::int64_t NominalMinutes() const;

  /// The JSON text form: any text is taken as it is; the routes that store
  /// a unit check it with IsValid.
  static global::Result<Unit> Parse(std::string_view text) { return Unit(text); }

  /// The database form: the letter as text.
  std::string Value() const { return text_; }
  /// Reads a stored value: NULL gives the empty unit; text or bytes must be
  /// one of the six letters (else the IsValid error); any other kind fails
  /// with "failed to scan Unit: invalid type".
  global::Error Scan(const rec::SqlCell& cell);

  // The record facility's database hooks, each through Scan. A TEXT column
  // never hands over an integer on either engine; the integer hook has no
  // error path, so an integer gives the empty unit, which IsValid refuses.
  static Unit ScanNull() { return Unit(); }
  static Unit ScanInt64(std::int64_t) { return Unit(); }
  static global::Result<Unit> ScanDouble(double v);
  static global::Result<Unit> ScanBytes(std::string_view bytes);
  static global::Result<Unit> ScanString(std::string_view text);
  static global::Error ScanUnsupported(std::string type_name);

  friend bool operator==(const Unit&, const Unit&) = default;

 private:
  std::string text_;
};

/// A timeframe's time zone: the location and the name it was loaded under,
/// so that "Local" prints as "Local" and not as the zone it stands for. In
/// JSON a zone is written as an empty object (the name does not travel);
/// decoding an object gives a zone without a name that aligns as UTC.
struct Zone {
  global::Location location;
  std::string name;

  static void Describe(rec::Record<Zone>& r) { r.Name("time.Location"); }
};

/// The length of one candle and the zone of its calendar.
struct Timeframe {
  std::uint64_t ID = 0;      // key of the host's table
  std::uint64_t UserID = 0;  // owner in the host's table
  std::uint64_t Value = 0;   // the count
  trading::Unit Unit;
  /// Absent means UTC. Not stored; travels only in the text form.
  std::optional<Zone> Location;

  static void Describe(rec::Record<Timeframe>& r);

  /// The count and the letter: "15m", "4h", "1D"; a zero timeframe gives "0".
  std::string String() const;
  /// The count, the letter, ":" and the zone's name ("UTC" when none):
  /// "15m:UTC", "1D:Europe/Berlin", "1h:Local".
  std::string StringWithLocation() const;

  /// The count times the unit's nominal minutes (a month is 30 days, a year
  /// 365), wrapping like the unsigned count does.
  std::int64_t ToMinutes() const;
  /// As ToMinutes, except that months and years count the calendar: the
  /// whole minutes from 00:00 on the first of the reference's month (of
  /// 1 January for years), in the reference's own zone, to the same point
  /// `Value` months (years) later. Other units ignore the reference.
  std::int64_t ToMinutes(const global::Time& reference) const;

  /// Comparisons by nominal minutes: 1M equals 30D, 60m equals 1h.
  bool LowerThan(const Timeframe& other) const { return ToMinutes() < other.ToMinutes(); }
  bool HigherThan(const Timeframe& other) const { return ToMinutes() > other.ToMinutes(); }
  bool Equal(const Timeframe& other) const { return ToMinutes() == other.ToMinutes(); }
  /// True when the nominal minutes are 0.
  bool IsZero() const { return ToMinutes() == 0; }

  /// The location of the timeframe's zone (UTC when none).
  const global::Location& ZoneLocation() const;
  /// The same instant in the timeframe's zone.
  global::Time InLocation(const global::Time& t) const;

  /// Whether a candle of this timeframe opens at t: for minutes, the whole
  /// minutes elapsed since 00:00 of t's day are a multiple of the count; for
  /// hours, minute 0 of an hour that is a multiple of the count; for days,
  /// 00:00 of a day whose (day of the year - 1) is a multiple of the count;
  /// weeks, months and years open at 00:00 on Mondays, first days and
  /// 1 January whatever the count. A zero count of minutes, hours or days
  /// opens nowhere; an unknown unit neither.
  bool IsValidCandleOpenTime(const global::Time& t) const;
  /// The open of the candle holding t, in the timeframe's zone. Minutes:
  /// t's minute moved back by (its minute of the hour mod (count mod 60))
  /// minutes, so 15m opens at :00, :15, :30, :45 and 90m at :00 and :30;
  /// hours: t's hour moved back by (its hour of the day mod count) hours;
  /// days, weeks, months, years: 00:00 of t's day, of the Monday on or
  /// before it, of the first of its month, of 1 January. With no step (a
  /// count of 0, or minutes of a multiple of 60) the cut minute or hour
  /// itself; an unknown unit gives t. Never after t: where the clock was set
  /// back, the cut takes the occurrence of the wall clock that t is in.
  global::Time LastOpen(const global::Time& t) const;
  /// The next open at or after t: t itself (unchanged, in its own zone) when
  /// a candle opens at t, else LastOpen plus one period, months and years by
  /// the calendar and every other unit by its nominal minutes of elapsed
  /// time.
  global::Time NextOpen(const global::Time& t) const;
  /// LastOpen plus one period as in NextOpen: the open of the next candle.
  global::Time CloseTime(const global::Time& t) const;
};

/// Reads "<count><unit>[:<zone>]": "15m", "4h:UTC", "1D:Europe/Berlin",
/// "1h:Local". Only the first two ":"-separated pieces are read. Errors:
/// "invalid timeframe string" (fewer than two characters before the
/// first ":"), the count's error ("strconv.ParseUint: parsing %q: invalid
/// syntax" or "...: value out of range"), "unknown timeframe unit %q" (the
/// last character), "invalid time zone: " and the lookup's message. No
/// zone, an empty one and "UTC" give UTC. A count of 0 is accepted.
global::Result<Timeframe> TimeframeFromString(std::string_view text);

}  // namespace plugin_common::trading
