#include "plugin_common/trading/timeframe.hpp"

#include <chrono>
#include <climits>
#include <limits>

#include "global/format.hpp"
#include "plugin_common/utils/time.hpp"

namespace plugin_common::trading {

namespace {

using global::Time;

constexpr std::int64_t kMinutesPerHour = 60;
constexpr std::int64_t kMinutesPerDay = 1440;
constexpr std::int64_t kMinutesPerWeek = 10080;
constexpr std::int64_t kMinutesPerMonth = 43200;  // 30 days
constexpr std::int64_t kMinutesPerYear = 525600;  // 365 days

// Far enough that a count of minutes in nanoseconds cannot overflow.
constexpr std::int64_t kMaxAddMinutes = std::numeric_limits<std::int64_t>::max() / 60'000'000'000 - 1;

// A count as a calendar step: months and years beyond any real date are
// held where Time::Date still normalises them without overflowing an int.
int CalendarSteps(std::uint64_t count) {
  constexpr std::uint64_t kMax = INT_MAX / 2;
  return static_cast<int>(count > kMax ? kMax : count);
}

// `t` moved by `minutes` of elapsed time, saturating at the ends of the
// time range instead of overflowing a nanosecond count.
Time AddMinutes(const Time& t, std::int64_t minutes) {
  if (minutes <= kMaxAddMinutes && minutes >= -kMaxAddMinutes) return t.Add(std::chrono::minutes(minutes));
  const __int128 sec = static_cast<__int128>(t.Unix()) + static_cast<__int128>(minutes) * 60;
  const __int128 lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  const std::int64_t clamped = static_cast<std::int64_t>(sec < lo ? lo : (sec > hi ? hi : sec));
  return Time::FromUnix(clamped, t.Nanosecond()).In(t.Loc());
}

// A calendar cut (start of minute, hour, day, ...) of `t`. The cut is built
// from the wall clock, and a wall clock that a clock change repeats is
// resolved to its later occurrence; when `t` lies in the earlier one, that
// would put the cut after `t`. Take the cut in the zone that `t` is in.
Time NotAfter(const Time& cut, const Time& t) {
  if (!cut.After(t)) return cut;
  return cut.Add(std::chrono::seconds(cut.Zone().offset - t.Zone().offset));
}

// Seconds since the hour, and since midnight, of the wall clock of `t`,
// found from its zone's offset alone: cheaper than reading the whole
// calendar, which the alignment of minutes and hours needs no more of.
std::int64_t WallSeconds(const Time& t) { return t.Loc().IsUTC() ? t.Unix() : t.Unix() + t.Zone().offset; }

std::int64_t FloorMod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// A count in decimal digits, refused as Go's strconv.ParseUint refuses it.
global::Result<std::uint64_t> ParseCount(std::string_view digits) {
  std::uint64_t v = 0;
  bool range = false;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') {
      return global::Error::New(global::Sprintf("strconv.ParseUint: parsing %q: invalid syntax", std::string(digits)));
    }
    const std::uint64_t d = static_cast<std::uint64_t>(ch - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) range = true;
    v = v * 10 + d;
  }
  if (range) {
    return global::Error::New(global::Sprintf("strconv.ParseUint: parsing %q: value out of range", std::string(digits)));
  }
  return v;
}

global::Error UnknownUnit(std::string_view text) {
  return global::Error::New(global::Sprintf("unknown timeframe unit %q", std::string(text)));
}

const global::Error& InvalidScanType() {
  static const global::Error err = global::Error::New("failed to scan Unit: invalid type");
  return err;
}

}  // namespace

// ---- Unit ----

char Unit::Letter() const {
  if (text_.size() != 1) return 0;
  switch (text_[0]) {
    case 'm':
    case 'h':
    case 'D':
    case 'W':
    case 'M':
    case 'Y':
      return text_[0];
    default:
      return 0;
  }
}

global::Error Unit::IsValid() const {
  if (Letter() != 0) return {};
  return UnknownUnit(text_);
}

std::int64_t Unit::NominalMinutes() const {
  switch (Letter()) {
    case 'm': return 1;
    case 'h': return kMinutesPerHour;
    case 'D': return kMinutesPerDay;
    case 'W': return kMinutesPerWeek;
    case 'M': return kMinutesPerMonth;
    case 'Y': return kMinutesPerYear;
    default: return 1;
  }
}

global::Error Unit::Scan(const rec::SqlCell& cell) {
  switch (cell.type) {
    case rec::SqlCell::Type::kNull:
      text_.clear();
      return {};
    case rec::SqlCell::Type::kBytes:
    case rec::SqlCell::Type::kString: {
      Unit read(cell.s);
      if (auto err = read.IsValid()) return err;
      *this = std::move(read);
      return {};
    }
    default:
      return InvalidScanType();
  }
}

global::Result<Unit> Unit::ScanDouble(double) { return InvalidScanType(); }

global::Result<Unit> Unit::ScanBytes(std::string_view bytes) {
  Unit u;
  if (auto err = u.Scan({.type = rec::SqlCell::Type::kBytes, .s = bytes})) return err;
  return u;
}

global::Result<Unit> Unit::ScanString(std::string_view text) {
  Unit u;
  if (auto err = u.Scan({.type = rec::SqlCell::Type::kString, .s = text})) return err;
  return u;
}

global::Error Unit::ScanUnsupported(std::string) { return InvalidScanType(); }

// ---- Timeframe ----

void Timeframe::Describe(rec::Record<Timeframe>& r) {
  r.Name("trading.Timeframe").Table("timeframes");
  r.Field("ID", &Timeframe::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Timeframe::UserID).Json("userId").Index("idx_timeframes_user_id");
  r.Field("Value", &Timeframe::Value).Json("value").Rules("required");
  r.Field("Unit", &Timeframe::Unit).Json("unit").Rules("required");
  r.Field("Location", &Timeframe::Location).Json("location").NoColumn();
}

std::string Timeframe::String() const { return std::to_string(Value) + Unit.String(); }

std::string Timeframe::StringWithLocation() const {
  return String() + ":" + (Location ? Location->name : std::string("UTC"));
}

std::int64_t Timeframe::ToMinutes() const {
  // Unsigned arithmetic wraps where a signed product would overflow.
  return static_cast<std::int64_t>(Value * static_cast<std::uint64_t>(Unit.NominalMinutes()));
}

std::int64_t Timeframe::ToMinutes(const Time& reference) const {
  const char letter = Unit.Letter();
  if (letter != 'M' && letter != 'Y') return ToMinutes();
  const global::CalendarFields c = reference.Calendar();
  const int steps = CalendarSteps(Value);
  const Time from = Time::Date(c.year, letter == 'M' ? c.month : 1, 1, 0, 0, 0, 0, reference.Loc());
  const Time to = letter == 'M' ? Time::Date(c.year, c.month + steps, 1, 0, 0, 0, 0, reference.Loc())
                                : Time::Date(c.year + steps, 1, 1, 0, 0, 0, 0, reference.Loc());
  return (to.Unix() - from.Unix()) / 60;
}

const global::Location& Timeframe::ZoneLocation() const {
  static const global::Location kUTC;
  return Location ? Location->location : kUTC;
}

Time Timeframe::InLocation(const Time& t) const { return t.In(ZoneLocation()); }

bool Timeframe::IsValidCandleOpenTime(const Time& t) const {
  const Time z = InLocation(t);
  const char letter = Unit.Letter();
  if (letter == 'm') {
    if (Value == 0) return false;
    const Time midnight = NotAfter(utils::StartOfDay(z), z);
    const auto elapsed = std::chrono::duration_cast<std::chrono::minutes>(z.Sub(midnight)).count();
    return static_cast<std::uint64_t>(elapsed) % Value == 0;
  }
  const global::CalendarFields c = z.Calendar();
  switch (letter) {
    case 'h':
      return Value != 0 && c.minute == 0 && static_cast<std::uint64_t>(c.hour) % Value == 0;
    case 'D':
      return Value != 0 && c.hour == 0 && c.minute == 0 && static_cast<std::uint64_t>(c.yday - 1) % Value == 0;
    case 'W':
      return c.hour == 0 && c.minute == 0 && c.weekday == 1;
    case 'M':
      return c.hour == 0 && c.minute == 0 && c.day == 1;
    case 'Y':
      return c.hour == 0 && c.minute == 0 && c.day == 1 && c.month == 1;
    default:
      return false;
  }
}

namespace {

// Where the candle holding t opens: a calendar cut of t in the timeframe's
// zone and, for minutes and hours, the minutes of elapsed time the open
// lies before that cut. Kept apart so that NextOpen and CloseTime move the
// cut once (a move of a time is its costliest step).
struct Opening {
  Time cut;
  std::int64_t back_minutes = 0;
};

Opening OpeningOf(const Timeframe& tf, const Time& t) {
  const Time z = tf.InLocation(t);
  switch (tf.Unit.Letter()) {
    case 'm': {
      Time s = NotAfter(utils::StartOfMinute(z), z);
      const std::uint64_t step = tf.Value % 60;
      if (step == 0) return {std::move(s)};
      const auto minute = static_cast<std::uint64_t>(FloorMod(WallSeconds(s), 3600) / 60);
      return {std::move(s), static_cast<std::int64_t>(minute % step)};
    }
    case 'h': {
      Time s = NotAfter(utils::StartOfHour(z), z);
      if (tf.Value == 0) return {std::move(s)};
      const auto hour = static_cast<std::uint64_t>(FloorMod(WallSeconds(s), 86400) / 3600);
      return {std::move(s), 60 * static_cast<std::int64_t>(hour % tf.Value)};
    }
    case 'D':
      return {NotAfter(utils::StartOfDay(z), z)};
    case 'W':
      return {NotAfter(utils::StartOfWeek(z), z)};
    case 'M':
      return {NotAfter(utils::StartOfMonth(z), z)};
    case 'Y':
      return {NotAfter(utils::StartOfYear(z), z)};
    default:
      return {z};
  }
}

Time OpenAt(const Opening& o) { return o.back_minutes == 0 ? o.cut : AddMinutes(o.cut, -o.back_minutes); }

// The open plus one period: months and years by the calendar, other units
// by their nominal minutes, in one move from the cut where the sum fits.
Time NextPeriod(const Timeframe& tf, const Opening& o) {
  switch (tf.Unit.Letter()) {
    case 'M': return OpenAt(o).AddDate(0, CalendarSteps(tf.Value), 0);
    case 'Y': return OpenAt(o).AddDate(CalendarSteps(tf.Value), 0, 0);
    default: break;
  }
  const std::int64_t period = tf.ToMinutes();
  if (period > kMaxAddMinutes || period < -kMaxAddMinutes) return AddMinutes(OpenAt(o), period);
  return AddMinutes(o.cut, period - o.back_minutes);
}

}  // namespace

Time Timeframe::LastOpen(const Time& t) const { return OpenAt(OpeningOf(*this, t)); }

Time Timeframe::NextOpen(const Time& t) const {
  const Opening o = OpeningOf(*this, t);
  if (o.back_minutes == 0 && o.cut.Equal(t)) return t;
  return NextPeriod(*this, o);
}

Time Timeframe::CloseTime(const Time& t) const { return NextPeriod(*this, OpeningOf(*this, t)); }

global::Result<Timeframe> TimeframeFromString(std::string_view text) {
  const std::size_t colon = text.find(':');
  const std::string_view head = text.substr(0, colon);
  std::string_view zone;
  if (colon != std::string_view::npos) {
    zone = text.substr(colon + 1);
    zone = zone.substr(0, zone.find(':'));
  }
  if (head.size() < 2) return global::Error::New("invalid timeframe string");

  auto count = ParseCount(head.substr(0, head.size() - 1));
  if (!count.ok()) return count.error();
  const trading::Unit unit(head.substr(head.size() - 1));
  if (unit.Letter() == 0) return UnknownUnit(unit.String());

  Timeframe tf;
  tf.Value = *count;
  tf.Unit = unit;
  if (!zone.empty() && zone != "UTC") {
    auto loc = global::LoadLocation(zone);
    if (!loc.ok()) return global::Error::New("invalid time zone: " + loc.error().Text());
    tf.Location = Zone{.location = *loc, .name = std::string(zone)};
  }
  return tf;
}

}  // namespace plugin_common::trading
