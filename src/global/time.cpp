#include "global/time.hpp"

#include <cstdlib>

#include <cctype>
#include <limits>
#include <ostream>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "clk/clock.hpp"
#include "global/format.hpp"

namespace global {

namespace internal {
struct LocationData {
  std::string name;
  int offset = 0;                         // fixed zones
  const date::time_zone* zone = nullptr;  // IANA zones
};
}  // namespace internal

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month, day;
};

Civil CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

std::int64_t Clamp128(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// All calendar fields of one instant in one location.
struct Fields {
  std::int64_t year;
  int month, day, hour, minute, second, weekday, yday;
  ZoneInfo zone;
};

Fields FieldsOf(std::int64_t unix_sec, const Location& loc) {
  Fields f{};
  f.zone = loc.Lookup(unix_sec);
  // The wall clock's seconds; at the ends of the range they stay there.
  const std::int64_t abs = Clamp128(static_cast<__int128>(unix_sec) + f.zone.offset);
  const std::int64_t days = FloorDiv(abs, kSecondsPerDay);
  const std::int64_t sod = abs - days * kSecondsPerDay;
  const Civil c = CivilFromDays(days);
  f.year = c.year;
  f.month = c.month;
  f.day = c.day;
  f.hour = static_cast<int>(sod / 3600);
  f.minute = static_cast<int>(sod / 60 % 60);
  f.second = static_cast<int>(sod % 60);
  f.weekday = static_cast<int>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6);
  f.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return f;
}

// Moves overflow of `lo` (in units of `base`) into `hi`, as Go's norm does.
void Norm(std::int64_t& hi, std::int64_t& lo, std::int64_t base) {
  if (lo < 0) {
    const std::int64_t n = (-lo - 1) / base + 1;
    hi -= n;
    lo += n * base;
  }
  if (lo >= base) {
    const std::int64_t n = lo / base;
    hi += n;
    lo -= n * base;
  }
}

// `sec` seconds plus `nsec` nanoseconds with the nanoseconds in [0, 1e9).
// Computed wide, so no count overflows; beyond the range of the seconds the
// result is the earliest (minimum, 0) or latest (maximum, 999999999) time.
struct Instant {
  std::int64_t sec;
  std::int32_t nsec;
};

Instant Normalize(__int128 sec, __int128 nsec) {
  __int128 carry = nsec / kNanosPerSecond;
  nsec %= kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --carry;
  }
  sec += carry;
  if (sec > std::numeric_limits<std::int64_t>::max()) {
    return {std::numeric_limits<std::int64_t>::max(), static_cast<std::int32_t>(kNanosPerSecond - 1)};
  }
  if (sec < std::numeric_limits<std::int64_t>::min()) return {std::numeric_limits<std::int64_t>::min(), 0};
  return {static_cast<std::int64_t>(sec), static_cast<std::int32_t>(nsec)};
}

const std::string kUTCName = "UTC";

constexpr std::string_view kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace

// ---- Location ----

Location Location::UTC() { return Location(); }

Location Location::Local() {
  static const Location local = [] {
    try {
      // TZ names the zone when set (":Europe/Berlin" as well; empty is
      // UTC); the tz library itself only reads /etc/localtime.
      const date::time_zone* z = nullptr;
      if (const char* tz = std::getenv("TZ"); tz != nullptr) {
        std::string_view name(tz);
        if (name.starts_with(':')) name.remove_prefix(1);
        if (name.empty()) return Location();
        try {
          z = date::locate_zone(name);
        } catch (const std::exception&) {
          z = nullptr;
        }
      }
      if (z == nullptr) z = date::current_zone();
      if (z == nullptr || z->name() == "UTC" || z->name() == "Etc/UTC") return Location();
      auto d = std::make_shared<internal::LocationData>();
      d->name = std::string(z->name());
      d->zone = z;
      return Location(std::move(d));
    } catch (const std::exception&) {
      return Location();
    }
  }();
  return local;
}

const std::string& Location::Name() const { return data_ ? data_->name : kUTCName; }

ZoneInfo Location::Lookup(std::int64_t unix_sec) const {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (!data_) return {kUTCName, 0, kMin, kMax};
  if (data_->zone == nullptr) return {data_->name, data_->offset, kMin, kMax};
  const auto info = data_->zone->get_info(date::sys_seconds(std::chrono::seconds(unix_sec)));
  return {info.abbrev, static_cast<int>(info.offset.count()), info.begin.time_since_epoch().count(),
          info.end.time_since_epoch().count()};
}

bool operator==(const Location& a, const Location& b) {
  if (a.data_ == b.data_) return true;
  if (!a.data_ || !b.data_) return false;
  return a.data_->zone == b.data_->zone && a.data_->name == b.data_->name && a.data_->offset == b.data_->offset;
}

Location FixedZone(std::string name, int offset_seconds) {
  auto d = std::make_shared<internal::LocationData>();
  d->name = std::move(name);
  d->offset = offset_seconds;
  return Location(std::move(d));
}

Result<Location> LoadLocation(std::string_view name) {
  if (name.empty() || name == "UTC") return Location::UTC();
  if (name == "Local") return Location::Local();
  try {
    const date::time_zone* z = date::locate_zone(name);
    auto d = std::make_shared<internal::LocationData>();
    d->name = std::string(name);
    d->zone = z;
    return Location(std::move(d));
  } catch (const std::exception&) {
    return Error::New("unknown time zone " + std::string(name));
  }
}

std::string_view MonthName(int month) {
  if (month < 1 || month > 12) return "";
  return kLongMonths[month - 1];
}

std::string_view WeekdayName(int weekday) {
  if (weekday < 0 || weekday > 6) return "";
  return kLongDays[weekday];
}

// ---- Time ----

Time Time::Now() { return FromSys(clk::Default().Now()); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  const Instant i = Normalize(sec, nsec);
  return Time(i.sec, i.nsec, Location());
}

Time Time::FromUnixMilli(std::int64_t ms) {
  const Instant i = Normalize(0, static_cast<__int128>(ms) * 1'000'000);
  return Time(i.sec, i.nsec, Location());
}

Time Time::FromUnixNano(std::int64_t ns) {
  const Instant i = Normalize(0, ns);
  return Time(i.sec, i.nsec, Location());
}

Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, const Location& loc) {
  std::int64_t y = year, m = month - 1, d = day, h = hour, mi = min, s = sec, ns = nsec;
  Norm(y, m, 12);
  Norm(s, ns, kNanosPerSecond);
  Norm(mi, s, 60);
  Norm(h, mi, 60);
  Norm(d, h, 24);
  std::int64_t unix = (DaysFromCivil(y, static_cast<int>(m) + 1, 1) + d - 1) * kSecondsPerDay + h * 3600 + mi * 60 + s;

  // `unix` is the wall clock read as UTC. Find the offset in effect at the
  // corresponding instant; near a transition the first guess may be on the
  // wrong side, so check it against the zone's validity range.
  ZoneInfo z = loc.Lookup(unix);
  if (z.offset != 0) {
    const std::int64_t utc = unix - z.offset;
    if (utc < z.start || utc >= z.end) z = loc.Lookup(utc);
    unix -= z.offset;
  }
  return Time(unix, static_cast<std::int32_t>(ns), loc);
}

std::chrono::system_clock::time_point Time::ToSys() const {
  using Dur = std::chrono::system_clock::duration;
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (sec_ > kLimit) return std::chrono::system_clock::time_point::max();
  if (sec_ < -kLimit) return std::chrono::system_clock::time_point::min();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<Dur>(std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

std::int64_t Time::UnixMilli() const { return Clamp128(static_cast<__int128>(sec_) * 1000 + nsec_ / 1'000'000); }
std::int64_t Time::UnixMicro() const { return Clamp128(static_cast<__int128>(sec_) * 1'000'000 + nsec_ / 1000); }
std::int64_t Time::UnixNano() const { return Clamp128(static_cast<__int128>(sec_) * kNanosPerSecond + nsec_); }

Time Time::In(const Location& loc) const { return Time(sec_, nsec_, loc); }

Time Time::Add(std::chrono::nanoseconds d) const {
  const Instant i = Normalize(sec_, static_cast<__int128>(nsec_) + d.count());
  return Time(i.sec, i.nsec, loc_);
}

Time Time::AddDate(int years, int months, int days) const {
  const Fields f = FieldsOf(sec_, loc_);
  return Date(static_cast<int>(f.year) + years, f.month + months, f.day + days, f.hour, f.minute, f.second, nsec_,
              loc_);
}

std::chrono::nanoseconds Time::Sub(const Time& u) const {
  const __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return std::chrono::nanoseconds(Clamp128(d));
}

Time Time::Truncate(std::chrono::nanoseconds d) const {
  if (d.count() <= 0) return *this;
  const __int128 since = (static_cast<__int128>(sec_) - kZeroUnix) * kNanosPerSecond + nsec_;
  __int128 r = since % d.count();
  if (r < 0) r += d.count();
  const Instant i = Normalize(0, static_cast<__int128>(sec_) * kNanosPerSecond + nsec_ - r);
  return Time(i.sec, i.nsec, loc_);
}

int Time::Compare(const Time& u) const {
  if (sec_ != u.sec_) return sec_ < u.sec_ ? -1 : 1;
  if (nsec_ != u.nsec_) return nsec_ < u.nsec_ ? -1 : 1;
  return 0;
}

CalendarFields Time::Calendar() const {
  const Fields f = FieldsOf(sec_, loc_);
  return {static_cast<int>(f.year), f.month, f.day, f.hour, f.minute, f.second, f.weekday, f.yday};
}

int Time::Year() const { return static_cast<int>(FieldsOf(sec_, loc_).year); }
int Time::Month() const { return FieldsOf(sec_, loc_).month; }
int Time::Day() const { return FieldsOf(sec_, loc_).day; }
int Time::Hour() const { return FieldsOf(sec_, loc_).hour; }
int Time::Minute() const { return FieldsOf(sec_, loc_).minute; }
int Time::Second() const { return FieldsOf(sec_, loc_).second; }
int Time::Weekday() const { return FieldsOf(sec_, loc_).weekday; }
int Time::YearDay() const { return FieldsOf(sec_, loc_).yday; }

std::ostream& operator<<(std::ostream& os, const Time& t) { return os << t.String(); }

// ---- layouts ----

namespace {

// clang-format off
enum class Std {
  kNone,
  kLongMonth, kMonth, kNumMonth, kZeroMonth,
  kLongWeekDay, kWeekDay,
  kDay, kUnderDay, kZeroDay, kUnderYearDay, kZeroYearDay,
  kHour, kHour12, kZeroHour12,
  kMinute, kZeroMinute,
  kSecond, kZeroSecond,
  kLongYear, kYear,
  kPM, kpm,
  kTZ,
  kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ, kISO8601ColonSecondsTZ,
  kNumTZ, kNumSecondsTZ, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ,
  kFracSecond0, kFracSecond9,
};
// clang-format on

// One layout element: layout[pos, pos+len) is the element, layout[0, pos) the
// literal text before it.
struct Chunk {
  std::size_t pos = 0;
  std::size_t len = 0;
  Std std = Std::kNone;
  int digits = 0;  // fraction digits
  char sep = '.';  // fraction separator
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }
bool HasAt(std::string_view s, std::size_t i, std::string_view what) { return s.substr(i, what.size()) == what; }

Chunk NextChunk(std::string_view l) {
  auto at = [](std::size_t i, std::size_t n, Std s) { return Chunk{i, n, s}; };
  for (std::size_t i = 0; i < l.size(); ++i) {
    switch (l[i]) {
      case 'J':
        if (HasAt(l, i, "Jan")) {
          if (HasAt(l, i, "January")) return at(i, 7, Std::kLongMonth);
          if (!StartsWithLower(l.substr(i + 3))) return at(i, 3, Std::kMonth);
        }
        break;
      case 'M':
        if (HasAt(l, i, "Mon")) {
          if (HasAt(l, i, "Monday")) return at(i, 6, Std::kLongWeekDay);
          if (!StartsWithLower(l.substr(i + 3))) return at(i, 3, Std::kWeekDay);
        }
        if (HasAt(l, i, "MST")) return at(i, 3, Std::kTZ);
        break;
      case '0':
        if (i + 1 < l.size() && l[i + 1] >= '1' && l[i + 1] <= '6') {
          static constexpr Std k0x[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                        Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return at(i, 2, k0x[l[i + 1] - '1']);
        }
        if (HasAt(l, i, "002")) return at(i, 3, Std::kZeroYearDay);
        break;
      case '1':
        if (HasAt(l, i, "15")) return at(i, 2, Std::kHour);
        return at(i, 1, Std::kNumMonth);
      case '2':
        if (HasAt(l, i, "2006")) return at(i, 4, Std::kLongYear);
        return at(i, 1, Std::kDay);
      case '_':
        if (HasAt(l, i, "_2")) {
          // "_2006" is a literal underscore followed by the year.
          if (HasAt(l, i + 1, "2006")) return at(i + 1, 4, Std::kLongYear);
          return at(i, 2, Std::kUnderDay);
        }
        if (HasAt(l, i, "__2")) return at(i, 3, Std::kUnderYearDay);
        break;
      case '3':
        return at(i, 1, Std::kHour12);
      case '4':
        return at(i, 1, Std::kMinute);
      case '5':
        return at(i, 1, Std::kSecond);
      case 'P':
        if (HasAt(l, i, "PM")) return at(i, 2, Std::kPM);
        break;
      case 'p':
        if (HasAt(l, i, "pm")) return at(i, 2, Std::kpm);
        break;
      case '-':
        if (HasAt(l, i, "-070000")) return at(i, 7, Std::kNumSecondsTZ);
        if (HasAt(l, i, "-07:00:00")) return at(i, 9, Std::kNumColonSecondsTZ);
        if (HasAt(l, i, "-0700")) return at(i, 5, Std::kNumTZ);
        if (HasAt(l, i, "-07:00")) return at(i, 6, Std::kNumColonTZ);
        if (HasAt(l, i, "-07")) return at(i, 3, Std::kNumShortTZ);
        break;
      case 'Z':
        if (HasAt(l, i, "Z070000")) return at(i, 7, Std::kISO8601SecondsTZ);
        if (HasAt(l, i, "Z07:00:00")) return at(i, 9, Std::kISO8601ColonSecondsTZ);
        if (HasAt(l, i, "Z0700")) return at(i, 5, Std::kISO8601TZ);
        if (HasAt(l, i, "Z07:00")) return at(i, 6, Std::kISO8601ColonTZ);
        if (HasAt(l, i, "Z07")) return at(i, 3, Std::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
          const char ch = l[i + 1];
          std::size_t j = i + 1;
          while (j < l.size() && l[j] == ch) ++j;
          // Only a run of one repeated digit that ends here is a fraction.
          if (!IsDigitAt(l, j)) {
            Chunk c = at(i, j - i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9);
            c.digits = static_cast<int>(j - i - 1);
            c.sep = l[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{l.size(), 0, Std::kNone};
}

void AppendInt(std::string& b, std::int64_t x, int width) {
  std::uint64_t u = static_cast<std::uint64_t>(x);
  if (x < 0) {
    b += '-';
    u = 0 - u;
  }
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  for (int w = n; w < width; ++w) b += '0';
  while (n > 0) b += buf[--n];
}

// How a numeric zone element spells the offset: hours always, then
// minutes and seconds, with colons between them or none.
struct OffsetForm {
  bool colon = false;
  bool minutes = true;
  bool seconds = false;
};

OffsetForm OffsetFormOf(Std s) {
  return {.colon = s == Std::kISO8601ColonTZ || s == Std::kNumColonTZ || s == Std::kISO8601ColonSecondsTZ ||
                   s == Std::kNumColonSecondsTZ,
          .minutes = s != Std::kNumShortTZ && s != Std::kISO8601ShortTZ,
          .seconds = s == Std::kISO8601SecondsTZ || s == Std::kNumSecondsTZ || s == Std::kISO8601ColonSecondsTZ ||
                     s == Std::kNumColonSecondsTZ};
}

void AppendOffset(std::string& b, int offset, OffsetForm form) {
  int zone = offset / 60;
  int abs_offset = offset;
  if (zone < 0) {
    b += '-';
    zone = -zone;
    abs_offset = -abs_offset;
  } else {
    b += '+';
  }
  AppendInt(b, zone / 60, 2);
  if (form.minutes) {
    if (form.colon) b += ':';
    AppendInt(b, zone % 60, 2);
  }
  if (form.seconds) {
    if (form.colon) b += ':';
    AppendInt(b, abs_offset % 60, 2);
  }
}

void AppendFraction(std::string& b, int nsec, const Chunk& c) {
  const bool trim = c.std == Std::kFracSecond9;
  if (trim && (c.digits == 0 || nsec == 0)) return;
  const std::size_t start = b.size();
  b += c.sep;
  AppendInt(b, nsec, 9);
  if (c.digits < 9) b.resize(b.size() - 9 + c.digits);
  if (trim) {
    while (b.size() > start && b.back() == '0') b.pop_back();
    if (b.size() > start && b.back() == c.sep) b.pop_back();
  }
}

}  // namespace

std::string Time::Format(std::string_view layout) const {
  const Fields f = FieldsOf(sec_, loc_);
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    const Chunk c = NextChunk(layout);
    b.append(layout.substr(0, c.pos));
    if (c.std == Std::kNone) break;
    layout = layout.substr(c.pos + c.len);
    switch (c.std) {
      case Std::kNone:
        break;
      case Std::kYear:
        AppendInt(b, (f.year < 0 ? -f.year : f.year) % 100, 2);
        break;
      case Std::kLongYear:
        AppendInt(b, f.year, 4);
        break;
      case Std::kMonth:
        b.append(kLongMonths[f.month - 1].substr(0, 3));
        break;
      case Std::kLongMonth:
        b.append(kLongMonths[f.month - 1]);
        break;
      case Std::kNumMonth:
        AppendInt(b, f.month, 0);
        break;
      case Std::kZeroMonth:
        AppendInt(b, f.month, 2);
        break;
      case Std::kWeekDay:
        b.append(kLongDays[f.weekday].substr(0, 3));
        break;
      case Std::kLongWeekDay:
        b.append(kLongDays[f.weekday]);
        break;
      case Std::kDay:
        AppendInt(b, f.day, 0);
        break;
      case Std::kUnderDay:
        if (f.day < 10) b += ' ';
        AppendInt(b, f.day, 0);
        break;
      case Std::kZeroDay:
        AppendInt(b, f.day, 2);
        break;
      case Std::kUnderYearDay:
        if (f.yday < 100) b += ' ';
        if (f.yday < 10) b += ' ';
        AppendInt(b, f.yday, 0);
        break;
      case Std::kZeroYearDay:
        AppendInt(b, f.yday, 3);
        break;
      case Std::kHour:
        AppendInt(b, f.hour, 2);
        break;
      case Std::kHour12:
        AppendInt(b, f.hour % 12 == 0 ? 12 : f.hour % 12, 0);
        break;
      case Std::kZeroHour12:
        AppendInt(b, f.hour % 12 == 0 ? 12 : f.hour % 12, 2);
        break;
      case Std::kMinute:
        AppendInt(b, f.minute, 0);
        break;
      case Std::kZeroMinute:
        AppendInt(b, f.minute, 2);
        break;
      case Std::kSecond:
        AppendInt(b, f.second, 0);
        break;
      case Std::kZeroSecond:
        AppendInt(b, f.second, 2);
        break;
      case Std::kPM:
        b.append(f.hour >= 12 ? "PM" : "AM");
        break;
      case Std::kpm:
        b.append(f.hour >= 12 ? "pm" : "am");
        break;
      case Std::kISO8601TZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601ColonSecondsTZ:
        if (f.zone.offset == 0) {
          b += 'Z';
          break;
        }
        [[fallthrough]];
      case Std::kNumTZ:
      case Std::kNumSecondsTZ:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumColonSecondsTZ:
        AppendOffset(b, f.zone.offset, OffsetFormOf(c.std));
        break;
      case Std::kTZ:
        if (!f.zone.name.empty()) {
          b.append(f.zone.name);
        } else {
          AppendOffset(b, f.zone.offset, {});
        }
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9:
        AppendFraction(b, nsec_, c);
        break;
    }
  }
  return b;
}

// ---- parsing ----

namespace {

struct ParseFail {};

std::string ParseErrorText(std::string_view layout, std::string_view value, std::string_view layout_elem,
                           std::string_view value_elem, std::string_view message) {
  if (message.empty()) {
    return "parsing time " + Quote(value) + " as " + Quote(layout) + ": cannot parse " + Quote(value_elem) + " as " +
           Quote(layout_elem);
  }
  return "parsing time " + Quote(value) + std::string(message);
}

// Skips the literal `prefix`; a run of blanks in the layout matches a run of
// blanks (at least one where the value has any) in the value.
bool SkipPrefix(std::string_view& value, std::string_view prefix) {
  auto cut_space = [](std::string_view s) {
    while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    return s;
  };
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = cut_space(prefix);
      value = cut_space(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// One or two digits (exactly two when `fixed`).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool AtoiDigits(std::string_view s, int& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// Case-insensitive prefix match against a list of names; returns the index.
bool LookupName(std::string_view& value, const std::string_view* names, int count, std::size_t cut, int& idx) {
  for (int i = 0; i < count; ++i) {
    const std::string_view n = cut ? names[i].substr(0, cut) : names[i];
    if (value.size() < n.size()) continue;
    bool ok = true;
    for (std::size_t k = 0; k < n.size() && ok; ++k) {
      ok = std::tolower(static_cast<unsigned char>(value[k])) == std::tolower(static_cast<unsigned char>(n[k]));
    }
    if (ok) {
      idx = i;
      value.remove_prefix(n.size());
      return true;
    }
  }
  return false;
}

// `value` starts with the separator; `n` bytes hold separator and digits.
bool ParseNanos(std::string_view value, std::size_t n, int& nsec, std::string& range_err) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  if (n > 10) n = 10;  // nanosecond precision; further digits are ignored
  int ns = 0;
  if (!AtoiDigits(value.substr(1, n - 1), ns)) return false;
  if (ns < 0) {
    range_err = "fractional second";
    return false;
  }
  for (std::size_t i = n - 1; i < 9; ++i) ns *= 10;
  nsec = ns;
  return true;
}

// Length of a time zone abbreviation at the start of `value`, 0 when none.
std::size_t ZoneAbbrevLength(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  if (value.substr(0, 3) == "GMT") {
    // "GMT+h" or "GMT-hh": hours east or west up to the widest offset of any
    // zone. Other digits are not part of the zone and stay in the value.
    constexpr int kMaxGMTHours = 14;
    if (value.size() > 3 && (value[3] == '+' || value[3] == '-')) {
      std::size_t k = 4;
      while (IsDigitAt(value, k)) ++k;
      int hours = 0;
      if (k - 4 >= 1 && k - 4 <= 2 && AtoiDigits(value.substr(4, k - 4), hours) && hours <= kMaxGMTHours) return k;
    }
    return 3;
  }
  std::size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return (value[3] == 'T' || value.substr(0, 4) == "WITA") ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

}  // namespace

Result<Time> ParseInLocation(std::string_view layout_in, std::string_view value_in, const Location& local) {
  std::string_view layout = layout_in;
  std::string_view value = value_in;
  int year = 0, month = -1, day = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool pm_set = false, am_set = false, utc_set = false;
  int zone_offset = 0;
  bool have_offset = false;
  std::string zone_name;

  for (;;) {
    const Chunk c = NextChunk(layout);
    const std::string_view prefix = layout.substr(0, c.pos);
    const std::string_view std_text = layout.substr(c.pos, c.len);
    if (!SkipPrefix(value, prefix)) {
      return Error::New(ParseErrorText(layout_in, value_in, prefix, value, ""));
    }
    if (c.std == Std::kNone) {
      if (!value.empty()) {
        return Error::New(ParseErrorText(layout_in, value_in, "", value, ": extra text: " + Quote(value)));
      }
      break;
    }
    layout = layout.substr(c.pos + c.len);
    const std::string_view hold = value;
    std::string range_err;
    bool ok = true;
    switch (c.std) {
      case Std::kYear:
        if (value.size() < 2 || !AtoiDigits(value.substr(0, 2), year)) {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        year += year >= 69 ? 1900 : 2000;
        break;
      case Std::kLongYear:
        if (value.size() < 4 || !AtoiDigits(value.substr(0, 4), year)) {
          ok = false;
          break;
        }
        value.remove_prefix(4);
        break;
      case Std::kMonth:
      case Std::kLongMonth:
        ok = LookupName(value, kLongMonths, 12, c.std == Std::kMonth ? 3 : 0, month);
        month += 1;
        break;
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = GetNum(value, c.std == Std::kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case Std::kWeekDay:
      case Std::kLongWeekDay: {
        int ignored = 0;  // the weekday is checked by nothing, as in Go
        ok = LookupName(value, kLongDays, 7, c.std == Std::kWeekDay ? 3 : 0, ignored);
        break;
      }
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        if (c.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, c.std == Std::kZeroDay, day);
        if (ok && day > 31) range_err = "day";
        break;
      case Std::kHour:
        ok = GetNum(value, false, hour);
        if (ok && hour > 23) range_err = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = GetNum(value, c.std == Std::kZeroHour12, hour);
        if (ok && (hour < 0 || hour > 12)) range_err = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = GetNum(value, c.std == Std::kZeroMinute, min);
        if (ok && min > 59) range_err = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = GetNum(value, c.std == Std::kZeroSecond, sec);
        if (!ok) break;
        if (sec > 59) {
          range_err = "second";
          break;
        }
        // A fraction in the value that the layout does not spell out.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          const Std next = NextChunk(layout).std;
          if (next == Std::kFracSecond0 || next == Std::kFracSecond9) break;
          std::size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          ok = ParseNanos(value, n, nsec, range_err);
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        const std::string_view am = c.std == Std::kPM ? "AM" : "am";
        const std::string_view pm = c.std == Std::kPM ? "PM" : "pm";
        if (value.size() < 2) {
          ok = false;
        } else if (value.substr(0, 2) == pm) {
          pm_set = true;
        } else if (value.substr(0, 2) == am) {
          am_set = true;
        } else {
          ok = false;
        }
        if (ok) value.remove_prefix(2);
        break;
      }
      case Std::kISO8601TZ:
      case Std::kISO8601SecondsTZ:
      case Std::kISO8601ShortTZ:
      case Std::kISO8601ColonTZ:
      case Std::kISO8601ColonSecondsTZ:
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc_set = true;
          break;
        }
        [[fallthrough]];
      case Std::kNumTZ:
      case Std::kNumSecondsTZ:
      case Std::kNumShortTZ:
      case Std::kNumColonTZ:
      case Std::kNumColonSecondsTZ: {
        // Sign and hours, then each further field with its colon if any.
        const OffsetForm form = OffsetFormOf(c.std);
        const std::size_t step = form.colon ? 3 : 2;
        const std::size_t n = 3 + (form.minutes ? step : 0) + (form.seconds ? step : 0);
        if (value.size() < n || (form.colon && (value[3] != ':' || (form.seconds && value[6] != ':')))) {
          ok = false;
          break;
        }
        const std::string_view sign = value.substr(0, 1);
        std::string_view hh = value.substr(1, 2);
        std::string_view mm = form.minutes ? value.substr(1 + step, 2) : "00";
        std::string_view ss = form.seconds ? value.substr(1 + 2 * step, 2) : "00";
        value.remove_prefix(n);
        int h = 0, m = 0, s = 0;
        ok = GetNum(hh, true, h) && GetNum(mm, true, m) && GetNum(ss, true, s);
        if (!ok) break;
        // People write offsets of 24 hours or 60 minutes; allow them.
        if (h > 24) range_err = "time zone offset hour";
        if (m > 60) range_err = "time zone offset minute";
        if (s > 60) range_err = "time zone offset second";
        zone_offset = (h * 60 + m) * 60 + s;
        if (sign == "-") {
          zone_offset = -zone_offset;
        } else if (sign != "+") {
          ok = false;
        }
        have_offset = true;
        break;
      }
      case Std::kTZ: {
        if (value.substr(0, 3) == "UTC") {
          value.remove_prefix(3);
          utc_set = true;
          break;
        }
        const std::size_t n = ZoneAbbrevLength(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond0: {
        const std::size_t n = 1 + static_cast<std::size_t>(c.digits);
        if (value.size() < n || (value[0] != c.sep && value[0] != '.' && value[0] != ',')) {
          ok = false;
          break;
        }
        ok = ParseNanos(value, n, nsec, range_err);
        value.remove_prefix(n);
        break;
      }
      case Std::kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) break;
        std::size_t n = 1;
        while (IsDigitAt(value, n)) ++n;
        ok = ParseNanos(value, n, nsec, range_err);
        value.remove_prefix(n);
        break;
      }
      case Std::kUnderYearDay:
      case Std::kZeroYearDay:
        ok = false;  // day-of-year input is not accepted
        break;
      case Std::kNone:
        break;
    }
    if (!range_err.empty()) {
      return Error::New(ParseErrorText(layout_in, value_in, std_text, value, ": " + range_err + " out of range"));
    }
    if (!ok) return Error::New(ParseErrorText(layout_in, value_in, std_text, hold, ""));
  }

  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  if (day < 1 || day > DaysIn(month, year)) {
    return Error::New(ParseErrorText(layout_in, value_in, "", value, ": day out of range"));
  }

  if (utc_set) return Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC());

  if (have_offset) {
    Time t =
        Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC()).Add(std::chrono::seconds(-zone_offset));
    // Prefer the location the caller named when it has this offset then.
    const ZoneInfo z = local.Lookup(t.Unix());
    if (z.offset == zone_offset && (zone_name.empty() || z.name == zone_name)) return t.In(local);
    return t.In(FixedZone(zone_name, zone_offset));
  }

  if (!zone_name.empty()) {
    Time t = Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC());
    const ZoneInfo z = local.Lookup(t.Unix());
    if (z.name == zone_name) return t.Add(std::chrono::seconds(-z.offset)).In(local);
    // An unknown abbreviation: keep the name; "GMT+3" also gives its offset.
    int offset = 0;
    if (zone_name.size() > 3 && zone_name.compare(0, 3, "GMT") == 0) {
      int hours = 0;
      AtoiDigits(std::string_view(zone_name).substr(4), hours);
      offset = (zone_name[3] == '-' ? -hours : hours) * 3600;
    }
    return t.Add(std::chrono::seconds(-offset)).In(FixedZone(zone_name, offset));
  }

  return Time::Date(year, month, day, hour, min, sec, nsec, local);
}

Result<Time> Parse(std::string_view layout, std::string_view value) {
  return ParseInLocation(layout, value, Location::UTC());
}

Result<Time> ParseRFC3339(std::string_view value) { return Parse(kRFC3339, value); }

// ---- JSON ----

void to_json(nlohmann::json& j, const Time& t) { j = t.Format(kRFC3339Nano); }

void from_json(const nlohmann::json& j, Time& t) {
  if (j.is_null()) {  // null leaves the zero time, as for an absent value
    t = Time();
    return;
  }
  if (!j.is_string()) throw nlohmann::json::other_error::create(501, "time must be an RFC 3339 string", &j);
  auto r = ParseRFC3339(j.get_ref<const std::string&>());
  if (!r.ok()) throw nlohmann::json::other_error::create(501, r.error().Text(), &j);
  t = *r;
}

}  // namespace global
