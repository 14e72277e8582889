#include "scheduler/cron.hpp"

#include <array>
#include <bit>
#include <cctype>
#include <limits>
#include <vector>

#include "global/format.hpp"

namespace scheduler {
namespace {

using global::Error;
using global::Errorf;

struct Bounds {
  int min, max;
  const std::array<std::string_view, 13>* names;  // index = value; empty entries unused
};

constexpr std::array<std::string_view, 13> kMonthNames = {"",    "jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 13> kDayNames = {"sun", "mon", "tue", "wed", "thu", "fri", "sat",
                                                        "",    "",    "",    "",    "",    ""};

constexpr Bounds kSeconds{0, 59, nullptr};
constexpr Bounds kMinutes{0, 59, nullptr};
constexpr Bounds kHours{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonths{1, 12, &kMonthNames};
constexpr Bounds kDow{0, 7, &kDayNames};  // 7 is Sunday again

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

global::Result<int> ParseInt(std::string_view s, std::string_view expr) {
  if (s.empty() || s.size() > 4) return Errorf("failed to parse int from %s", std::string(expr));
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return Errorf("failed to parse int from %s", std::string(expr));
    v = v * 10 + (c - '0');
  }
  return v;
}

global::Result<int> ParseValue(std::string_view s, const Bounds& b, std::string_view expr) {
  if (b.names != nullptr) {
    const std::string low = Lower(s);
    for (int i = 0; i < static_cast<int>(b.names->size()); ++i) {
      if (!(*b.names)[i].empty() && (*b.names)[i] == low) return i;
    }
  }
  return ParseInt(s, expr);
}

// One comma-separated item: "*", "?", "a", "a-b", each optionally "/step".
// `any` is set when the item is a bare wildcard.
global::Error ParseItem(std::string_view expr, const Bounds& b, std::uint64_t& bits, bool& any) {
  auto range_and_step = Split(expr, '/');
  if (range_and_step.size() > 2) return Errorf("too many slashes: %s", std::string(expr));
  auto low_high = Split(range_and_step[0], '-');
  if (low_high.size() > 2) return Errorf("too many hyphens: %s", std::string(expr));
  int start = 0, end = 0, step = 1;
  bool wildcard = false;
  if (low_high[0] == "*" || low_high[0] == "?") {
    if (low_high.size() > 1) return Errorf("too many hyphens: %s", std::string(expr));
    start = b.min;
    end = b.max == 7 ? 6 : b.max;  // weekday 7 only as a value
    wildcard = true;
  } else {
    auto lo = ParseValue(low_high[0], b, expr);
    if (!lo.ok()) return lo.error();
    start = *lo;
    end = start;
    if (low_high.size() == 2) {
      auto hi = ParseValue(low_high[1], b, expr);
      if (!hi.ok()) return hi.error();
      end = *hi;
    }
  }
  if (range_and_step.size() == 2) {
    auto st = ParseInt(range_and_step[1], expr);
    if (!st.ok()) return st.error();
    step = *st;
    if (step <= 0) return Errorf("step of range should be a positive number: %s", std::string(expr));
    // "a/n" runs from a to the field's maximum.
    if (!wildcard && low_high.size() == 1) end = b.max == 7 ? 6 : b.max;
  }
  if (start < b.min) return Errorf("beginning of range (%d) below minimum (%d): %s", start, b.min, std::string(expr));
  if (end > b.max) return Errorf("end of range (%d) above maximum (%d): %s", end, b.max, std::string(expr));
  if (start > end) return Errorf("beginning of range (%d) beyond end of range (%d): %s", start, end, std::string(expr));
  for (int v = start; v <= end; v += step) bits |= std::uint64_t{1} << v;
  if (wildcard && step == 1) any = true;
  return {};
}

global::Error ParseField(std::string_view field, const Bounds& b, std::uint64_t& bits, bool* any = nullptr) {
  bits = 0;
  bool wildcard = false;
  for (std::string_view item : Split(field, ',')) {
    if (auto err = ParseItem(item, b, bits, wildcard); err) return err;
  }
  if (any != nullptr) *any = wildcard;
  return {};
}

// Names from the tz database only: letters, digits and "_+-" in components
// separated by single slashes, never "." or ".." components or a leading
// slash, so that no name reaches the file system as a path.
bool PlausibleZoneName(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.back() == '/') return false;
  if (name == "Local") return false;
  for (std::string_view part : Split(name, '/')) {
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Next set bit at or above `from`; 64 when none.
int NextBit(std::uint64_t bits, int from) {
  if (from >= 64) return 64;
  const std::uint64_t rest = bits >> from;
  return rest == 0 ? 64 : from + std::countr_zero(rest);
}

}  // namespace

bool CronSchedule::DayMatches(int day, int weekday) const {
  const bool dom = (dom_ >> day) & 1;
  const bool dow = (dow_ >> weekday) & 1;
  if (dom_any_ || dow_any_) return dom && dow;
  return dom || dow;
}

bool CronSchedule::Matches(const global::Time& t) const {
  if (every_.count() > 0 || t.Nanosecond() != 0) return false;
  const global::CalendarFields c = t.In(zone_).Calendar();
  return ((second_ >> c.second) & 1) && ((minute_ >> c.minute) & 1) && ((hour_ >> c.hour) & 1) &&
         ((month_ >> c.month) & 1) && DayMatches(c.day, c.weekday);
}

std::optional<global::Time> CronSchedule::Next(const global::Time& after) const {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  if (every_.count() > 0) {
    // A fixed delay keeps the caller's sub-second phase out: whole seconds.
    return after.Add(every_ - nanoseconds(after.Nanosecond()));
  }
  global::Time t = after.In(zone_);
  t = t.Add(seconds(1) - nanoseconds(t.Nanosecond()));
  // Fields above the first mismatch are reset to their minimum once.
  bool added = false;
  const int year_limit = t.Year() + kCronSearchYears;

  for (;;) {  // each pass starts over from the month; `continue` wraps
    global::CalendarFields c = t.Calendar();
    if (c.year > year_limit) return std::nullopt;

    bool wrapped = false;
    while (!((month_ >> c.month) & 1)) {
      if (!added) {
        added = true;
        t = global::Time::Date(c.year, c.month, 1, 0, 0, 0, 0, zone_);
      }
      // Straight to the next matching month, or to January.
      const int next = NextBit(month_, c.month + 1);
      t = t.AddDate(0, next <= 12 ? next - c.month : 13 - c.month, 0);
      c = t.Calendar();
      if (c.month == 1) {
        wrapped = true;
        break;
      }
    }
    if (wrapped) continue;

    while (!DayMatches(c.day, c.weekday)) {
      if (!added) {
        added = true;
        t = global::Time::Date(c.year, c.month, c.day, 0, 0, 0, 0, zone_);
      }
      // Straight to the next matching day of this month, or to the 1st of
      // the next: the days between cannot match.
      const int last = DaysInMonth(c.year, c.month);
      int k = 1;
      while (c.day + k <= last && !DayMatches(c.day + k, (c.weekday + k) % 7)) ++k;
      t = t.AddDate(0, 0, k);
      c = t.Calendar();
      // Midnight may not exist on a change day: land on the day's start.
      if (c.hour != 0) {
        t = c.hour > 12 ? t.Add(hours(24 - c.hour)) : t.Add(-hours(c.hour));
        c = t.Calendar();
      }
      if (c.day == 1) {
        wrapped = true;
        break;
      }
    }
    if (wrapped) continue;

    while (!((hour_ >> c.hour) & 1)) {
      if (!added) {
        added = true;
        t = global::Time::Date(c.year, c.month, c.day, c.hour, 0, 0, 0, zone_);
      }
      // Real hours, so a repeated wall hour is seen twice and a skipped one
      // never.
      t = t.Add(hours(1));
      c = t.Calendar();
      if (c.hour == 0) {
        wrapped = true;
        break;
      }
    }
    if (wrapped) continue;

    while (!((minute_ >> c.minute) & 1)) {
      if (!added) {
        added = true;
        t = t.Truncate(minutes(1));
      }
      const int next = std::min(NextBit(minute_, c.minute + 1), 60);
      t = t.Add(minutes(next - c.minute));
      c = t.Calendar();
      if (c.minute == 0) {
        wrapped = true;
        break;
      }
    }
    if (wrapped) continue;

    while (!((second_ >> c.second) & 1)) {
      if (!added) {
        added = true;
        t = t.Truncate(seconds(1));
      }
      const int next = std::min(NextBit(second_, c.second + 1), 60);
      t = t.Add(seconds(next - c.second));
      c = t.Calendar();
      if (c.second == 0) {
        wrapped = true;
        break;
      }
    }
    if (wrapped) continue;
    return t.UTC();
  }
}

global::Result<CronSchedule> ParseCron(std::string_view pattern) {
  CronSchedule s;
  std::string_view rest = pattern;
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  if (rest.empty()) return Error::New("empty cron pattern");

  for (std::string_view prefix : {std::string_view("TZ="), std::string_view("CRON_TZ=")}) {
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    std::size_t end = 0;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    const std::string_view name = rest.substr(0, end);
    if (!PlausibleZoneName(name)) return Errorf("provided bad location %s: unknown time zone", std::string(name));
    auto loc = global::LoadLocation(name);
    if (!loc.ok()) return Errorf("provided bad location %s: %w", std::string(name), loc.error());
    s.zone_ = *loc;
    rest.remove_prefix(end);
    break;
  }

  auto fields = Fields(rest);
  if (fields.empty()) return Error::New("empty cron pattern");

  std::string six;  // a descriptor's pattern in the 6-field form
  if (fields[0].starts_with("@")) {
    const std::string d = Lower(fields[0]);
    if (d == "@every") {
      if (fields.size() != 2) return Errorf("failed to parse duration %s", std::string(rest));
      auto dur = ParseDuration(fields[1]);
      if (!dur.ok()) return Errorf("failed to parse duration %s: %w", std::string(fields[1]), dur.error());
      if (dur->count() <= 0) return Errorf("failed to parse duration %s: not positive", std::string(fields[1]));
      // Whole seconds, at least one.
      auto whole = std::chrono::duration_cast<std::chrono::seconds>(*dur);
      if (whole.count() < 1) whole = std::chrono::seconds(1);
      s.every_ = whole;
      return s;
    }
    if (fields.size() != 1) return Errorf("unrecognized descriptor: %s", std::string(rest));
    if (d == "@yearly" || d == "@annually") six = "0 0 0 1 1 *";
    else if (d == "@monthly") six = "0 0 0 1 * *";
    else if (d == "@weekly") six = "0 0 0 * * 0";
    else if (d == "@daily" || d == "@midnight") six = "0 0 0 * * *";
    else if (d == "@hourly") six = "0 0 * * * *";
    else return Errorf("unrecognized descriptor: %s", std::string(fields[0]));
    fields = Fields(six);
  }

  if (fields.size() != 5 && fields.size() != 6) {
    return Errorf("expected 5 or 6 fields, found %d: %s", static_cast<int>(fields.size()), std::string(rest));
  }
  std::size_t i = 0;
  if (fields.size() == 6) {
    if (auto err = ParseField(fields[i++], kSeconds, s.second_); err) return err;
  } else {
    s.second_ = 1;  // second 0
  }
  if (auto err = ParseField(fields[i++], kMinutes, s.minute_); err) return err;
  if (auto err = ParseField(fields[i++], kHours, s.hour_); err) return err;
  if (auto err = ParseField(fields[i++], kDom, s.dom_, &s.dom_any_); err) return err;
  if (auto err = ParseField(fields[i++], kMonths, s.month_); err) return err;
  if (auto err = ParseField(fields[i++], kDow, s.dow_, &s.dow_any_); err) return err;
  if ((s.dow_ >> 7) & 1) s.dow_ = (s.dow_ & ~(std::uint64_t{1} << 7)) | 1;  // 7 is Sunday

  // A pattern that never matches ("0 0 30 2 *") is refused here rather
  // than armed and searched for at every fire.
  if (!s.Next(global::Time::Now())) return Error::New("pattern has no next occurrence");
  return s;
}

global::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Errorf("invalid duration %q", orig); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(1) << 63;
  unsigned __int128 total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    unsigned __int128 whole = 0;
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      whole = whole * 10 + static_cast<unsigned>(s[n] - '0');
      if (whole > kLimit) return Errorf("invalid duration %q: out of range", orig);
      ++n;
    }
    const bool pre = n > 0;
    s.remove_prefix(n);
    unsigned __int128 frac = 0, scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t m = 0;
      while (m < s.size() && s[m] >= '0' && s[m] <= '9') {
        if (scale < static_cast<unsigned __int128>(1'000'000'000'000'000'000ULL)) {  // digits past 18 add nothing
          frac = frac * 10 + static_cast<unsigned>(s[m] - '0');
          scale *= 10;
        }
        ++m;
      }
      post = m > 0;
      s.remove_prefix(m);
    }
    if (!pre && !post) return invalid();
    std::size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Errorf("missing unit in duration %q", orig);
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t unit = 0;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1'000;
    else if (unit_text == "ms") unit = 1'000'000;
    else if (unit_text == "s") unit = 1'000'000'000;
    else if (unit_text == "m") unit = 60'000'000'000ULL;
    else if (unit_text == "h") unit = 3'600'000'000'000ULL;
    else return Errorf("unknown unit %q in duration %q", std::string(unit_text), orig);
    if (whole > kLimit / unit) return Errorf("invalid duration %q: out of range", orig);
    unsigned __int128 v = whole * unit + frac * unit / scale;
    if (v > kLimit) return Errorf("invalid duration %q: out of range", orig);
    total += v;
    if (total > kLimit) return Errorf("invalid duration %q: out of range", orig);
  }
  if (neg) return std::chrono::nanoseconds(-static_cast<__int128>(total) < std::numeric_limits<std::int64_t>::min()
                                               ? std::numeric_limits<std::int64_t>::min()
                                               : static_cast<std::int64_t>(-static_cast<__int128>(total)));
  if (total > kLimit - 1) return Errorf("invalid duration %q: out of range", orig);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace scheduler
