#include "zelk5/yqv/strat/rangeprovider/rangeprovider.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <optional>

#include "global/format.hpp"

namespace zelk5::yqv::strat::rangeprovider {
namespace {

using ::global::Time;
constexpr std::int64_t kDaySec = 86400;
constexpr std::int64_t kWeekSec = 7 * kDaySec;

struct Clock {
  int hour = 0;
  int min = 0;
  std::int64_t Seconds() const { return std::int64_t{hour} * 3600 + std::int64_t{min} * 60; }
};

Clock ReadClock(std::string_view text) {
  auto [h, m] = ParseClock(text);
  return {h, m};
}

// Day offset in a Monday-based week: Monday 0 .. Sunday 6.
int WeekOffset(int day) { return (day + 6) % 7; }

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Unix seconds of Monday 00:00 UTC on or before `t` (1970-01-01 was a
// Thursday, offset 3 in a Monday-based week).
std::int64_t WeekStartSec(std::int64_t t) {
  std::int64_t days = FloorDiv(t, kDaySec);
  std::int64_t offset = ((days + 3) % 7 + 7) % 7;
  return (days - offset) * kDaySec;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The window that starts `start_days` after `base` at the start clock and
// ends `end_days` after it at the end clock; an end before the start moves
// on by `wrap`.
Span Window(std::int64_t base, int start_days, int end_days, Clock start, Clock end, std::int64_t wrap) {
  Span w{base + start_days * kDaySec + start.Seconds(), base + end_days * kDaySec + end.Seconds()};
  if (w.end < w.start) w.end += wrap;
  return w;
}

bool Forming(const Span& w, std::int64_t t) { return w.start <= t && t < w.end; }

using Picked = WindowSpans;

// Takes in window `w` at moment t: a finished window becomes the active
// one, a forming one the next; a later one wins. The answer can change no
// later than the forming window's end. False (and the answer holds until
// w starts) once w lies in the future.
bool Take(Picked& out, const Span& w, std::int64_t t) {
  if (w.start > t) {
    out.until = std::min(out.until, w.start);
    return false;
  }
  if (Forming(w, t)) {
    out.next = w;
    out.until = std::min(out.until, w.end);
  } else {
    out.active = w;
  }
  return true;
}

// The walk shared by the calendar providers: `windows` in ascending start
// order, the ones of the period (week, month) that holds t; `period_end`
// is where that period ends, and with it the list.
template <class Windows>
Picked Walk(const Windows& windows, std::int64_t t, std::int64_t period_end) {
  Picked out;
  out.until = period_end;
  for (const Span& w : windows) {
    if (!Take(out, w, t)) break;
  }
  return out;
}

class WeekdayProvider final : public Provider {
 public:
  WeekdayProvider(int start_day, int end_day, Clock start, Clock end)
      : start_day_(start_day), end_day_(end_day), start_(start), end_(end) {}

  WindowSpans Spans(const Time& t) const override {
    const std::int64_t now = t.Unix();
    const std::int64_t week = WeekStartSec(now);
    const Span previous = Of(week - kWeekSec);
    const std::array<Span, 2> windows{previous, Of(week)};
    Picked p = Walk(windows, now, week + kWeekSec);
    // A window that runs into the next week may still be forming when the
    // next one has not begun; the finished one is then a week older.
    if (p.next && *p.next == previous) p.active = Of(week - 2 * kWeekSec);
    return p;
  }
  std::chrono::hours HistoryDepth() const override { return std::chrono::hours(346); }
  bool IsStatic() const override { return false; }
  RangeType Type() const override { return kWeekday; }

 private:
  Span Of(std::int64_t week) const {
    return Window(week, WeekOffset(start_day_), WeekOffset(end_day_), start_, end_, kWeekSec);
  }

  int start_day_;
  int end_day_;
  Clock start_;
  Clock end_;
};

class MonthlyProvider final : public Provider {
 public:
  MonthlyProvider(int day, Clock start, Clock end) : day_(day), start_(start), end_(end) {}

  WindowSpans Spans(const Time& t) const override {
    Time u = t.UTC();
    const std::int64_t now = u.Unix();
    const int year = u.Year();
    const int month = u.Month();
    std::optional<Span> previous = Of(year, month - 1);
    std::optional<Span> current = Of(year, month);
    std::vector<Span> windows;
    if (previous) windows.push_back(*previous);
    if (current) windows.push_back(*current);
    const std::int64_t month_end =
        (month == 12 ? DaysFromCivil(year + 1, 1, 1) : DaysFromCivil(year, static_cast<unsigned>(month + 1), 1)) *
        kDaySec;
    Picked p = Walk(windows, now, month_end);
    if (p.next && previous && *p.next == *previous) p.active = Of(year, month - 2);
    return p;
  }
  std::chrono::hours HistoryDepth() const override { return std::chrono::hours(1498); }
  bool IsStatic() const override { return false; }
  RangeType Type() const override { return kMonthly; }

 private:
  // The window of a month (months below 1 count back into earlier years);
  // none when the month is shorter than the day.
  std::optional<Span> Of(int year, int month) const {
    while (month < 1) {
      month += 12;
      --year;
    }
    const std::int64_t first = DaysFromCivil(year, static_cast<unsigned>(month), 1);
    const std::int64_t next = month == 12 ? DaysFromCivil(year + 1, 1, 1)
                                          : DaysFromCivil(year, static_cast<unsigned>(month + 1), 1);
    if (next - first < day_) return std::nullopt;
    return Window(first * kDaySec, day_ - 1, day_ - 1, start_, end_, kDaySec);
  }

  int day_;
  Clock start_;
  Clock end_;
};

class MultiWeekdayProvider final : public Provider {
 public:
  MultiWeekdayProvider(std::vector<int> days, Clock start, Clock end)
      : days_(std::move(days)), start_(start), end_(end) {
    // In the order of the week (Monday first): Sunday is day 0 but its
    // window comes last, and sorting by the number put it first, so on a
    // Monday the week's Sunday, still ahead, ended the walk before the day's
    // own window was reached.
    std::sort(days_.begin(), days_.end(), [](int a, int b) { return WeekOffset(a) < WeekOffset(b); });
  }

  WindowSpans Spans(const Time& t) const override {
    const std::int64_t now = t.Unix();
    const std::int64_t week = WeekStartSec(now);
    // Three weeks, so that a window running past midnight into this week
    // still finds the finished one before it. Every window starts at the
    // same clock on its day, so with the days sorted the spans come out in
    // start order.
    Picked out;
    out.until = week + kWeekSec;
    for (int k = 2; k >= 0; --k) {
      const std::int64_t base = week - k * kWeekSec;
      for (int d : days_) {
        if (!Take(out, Window(base, WeekOffset(d), WeekOffset(d), start_, end_, kDaySec), now)) return out;
      }
    }
    return out;
  }
  std::chrono::hours HistoryDepth() const override { return std::chrono::hours(346); }
  bool IsStatic() const override { return false; }
  RangeType Type() const override { return kMultiWeekday; }

 private:
  std::vector<int> days_;
  Clock start_;
  Clock end_;
};

class CustomProvider final : public Provider {
 public:
  CustomProvider(num::Num top, num::Num bottom) : top_(std::move(top)), bottom_(std::move(bottom)) {}

  WindowSpans Spans(const Time&) const override {
    return {.active = Span{Time::Date(2000, 1, 1, 0, 0, 0, 0, ::global::Location::UTC()).Unix(),
                           Time::Date(2099, 12, 31, 23, 59, 59, 0, ::global::Location::UTC()).Unix()},
            .next = std::nullopt,
            .until = std::numeric_limits<std::int64_t>::max()};
  }
  WindowResult GetWindows(const Time&) const override {
    auto r = std::make_shared<Range>();
    r->StartTime = Time::Date(2000, 1, 1, 0, 0, 0, 0, ::global::Location::UTC());
    r->EndTime = Time::Date(2099, 12, 31, 23, 59, 59, 0, ::global::Location::UTC());
    r->Status = kActive;
    r->Top = num::Copy(top_);
    r->Bottom = num::Copy(bottom_);
    return {.ActiveWindow = r, .NextWindow = nullptr};
  }
  std::chrono::hours HistoryDepth() const override { return std::chrono::hours(0); }
  bool IsStatic() const override { return true; }
  RangeType Type() const override { return kCustom; }

 private:
  num::Num top_;
  num::Num bottom_;
};

// A float as the shortest decimal that reads back as it (0.1 stays 0.1).
num::Num ShortestDecimal(double x) { return num::FromString(::global::Sprintf("%v", x)); }

}  // namespace

RangePtr ToRange(const std::optional<Span>& s) {
  if (!s) return nullptr;
  auto r = std::make_shared<Range>();
  r->StartTime = Time::FromUnix(s->start);
  r->EndTime = Time::FromUnix(s->end);
  return r;
}

WindowResult Provider::GetWindows(const Time& t) const {
  WindowSpans s = Spans(t);
  return {.ActiveWindow = ToRange(s.active), .NextWindow = ToRange(s.next)};
}

bool IsFuture(const RangePtr& r, const Time& t) { return r != nullptr && t.Before(r->StartTime); }

bool IsForming(const RangePtr& r, const Time& t) {
  return r != nullptr && !t.Before(r->StartTime) && t.Before(r->EndTime);
}

bool IsValid(const RangePtr& r) { return r != nullptr && !num::IsNaN(r->Top) && !num::IsNaN(r->Bottom); }

void UpdateBoundaries(const RangePtr& r, const num::Num& high, const num::Num& low) {
  if (r == nullptr) return;
  if (num::IsNaN(r->Top) || num::Gt(high, r->Top)) r->Top = num::Copy(high);
  if (num::IsNaN(r->Bottom) || num::Lt(low, r->Bottom)) r->Bottom = num::Copy(low);
}

int ParseDay(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kNames{"sunday",   "monday", "tuesday", "wednesday",
                                                          "thursday", "friday", "saturday"};
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < 7; ++i) {
    if (lower == kNames[static_cast<std::size_t>(i)]) return i;
  }
  return 1;
}

std::pair<int, int> ParseClock(std::string_view text) {
  // An optional sign and digits, a colon, an optional sign and digits; a part
  // that does not read leaves it and everything after it at 0.
  auto read_int = [](std::string_view s, std::size_t& pos, int& out) {
    std::size_t p = pos;
    bool neg = false;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) neg = s[p++] == '-';
    std::size_t digits = p;
    long long v = 0;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])) != 0) {
      if (v < 100000000) v = v * 10 + (s[p] - '0');
      ++p;
    }
    if (p == digits) return false;
    out = static_cast<int>(neg ? -v : v);
    pos = p;
    return true;
  };
  int hour = 0;
  int min = 0;
  std::size_t pos = 0;
  if (!read_int(text, pos, hour)) return {0, 0};
  if (pos >= text.size() || text[pos] != ':') return {hour, 0};
  ++pos;
  if (!read_int(text, pos, min)) return {hour, 0};
  return {hour, min};
}

Time StartOfWeek(const Time& t) { return Time::FromUnix(WeekStartSec(t.Unix())); }

ProviderPtr NewWeekdayProvider(std::string_view start_day, std::string_view end_day, std::string_view start_time,
                               std::string_view end_time) {
  return std::make_shared<WeekdayProvider>(ParseDay(start_day), ParseDay(end_day), ReadClock(start_time),
                                           ReadClock(end_time));
}

ProviderPtr NewMonthlyProvider(int day_of_month, std::string_view start_time, std::string_view end_time) {
  return std::make_shared<MonthlyProvider>(day_of_month, ReadClock(start_time), ReadClock(end_time));
}

ProviderPtr NewMultiWeekdayProvider(const std::vector<std::string>& days, std::string_view start_time,
                                    std::string_view end_time) {
  std::vector<int> numbers;
  numbers.reserve(days.size());
  for (const auto& d : days) numbers.push_back(ParseDay(d));
  return std::make_shared<MultiWeekdayProvider>(std::move(numbers), ReadClock(start_time), ReadClock(end_time));
}

ProviderPtr NewCustomProvider(double top, double bottom) {
  return std::make_shared<CustomProvider>(ShortestDecimal(top), ShortestDecimal(bottom));
}

::global::Result<ProviderPtr> NewProvider(std::string_view range_type, std::string_view start_day,
                                        std::string_view end_day, std::string_view start_time,
                                        std::string_view end_time, int day_of_month,
                                        const std::vector<std::string>& selected_days, double custom_top,
                                        double custom_bottom) {
  if (range_type == kMonthly) {
    if (day_of_month < 1 || day_of_month > 31) {
      return ::global::Errorf("dayOfMonth must be between 1 and 31, got %d", day_of_month);
    }
    return NewMonthlyProvider(day_of_month, start_time, end_time);
  }
  if (range_type == kWeekday) return NewWeekdayProvider(start_day, end_day, start_time, end_time);
  if (range_type == kMultiWeekday) {
    if (selected_days.empty()) return ::global::Errorf("multi_weekday provider requires at least one selected day");
    return NewMultiWeekdayProvider(selected_days, start_time, end_time);
  }
  if (range_type == kCustom) {
    if (!(custom_top > custom_bottom)) {
      return ::global::Errorf("custom range top (%f) must be greater than bottom (%f)", custom_top, custom_bottom);
    }
    return NewCustomProvider(custom_top, custom_bottom);
  }
  return ::global::Errorf("unknown range type: %s", range_type);
}

}  // namespace zelk5::yqv::strat::rangeprovider
