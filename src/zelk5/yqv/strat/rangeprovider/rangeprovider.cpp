#include "zelk5/yqv/strat/rangeprovider/rangeprovider.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "global/format.hpp"

namespace zelk5::yqv::strat::rangeprovider {
namespace {

using ::global::Time;
constexpr auto kDay = std::chrono::hours(24);
constexpr auto kWeek = std::chrono::hours(24 * 7);

struct Clock {
  int hour = 0;
  int min = 0;
};

Clock ReadClock(std::string_view text) {
  auto [h, m] = ParseClock(text);
  return {h, m};
}

// Day offset in a Monday-based week: Monday 0 .. Sunday 6.
int WeekOffset(int day) { return (day + 6) % 7; }

RangePtr NewWindow(Time start, Time end) {
  auto r = std::make_shared<Range>();
  r->StartTime = std::move(start);
  r->EndTime = std::move(end);
  return r;
}

// The window that starts at day `base` + `start_days` at the start clock and
// ends at `base` + `end_days` at the end clock; an end before the start moves
// on by `wrap`.
RangePtr Window(const Time& base, int start_days, int end_days, Clock start, Clock end,
                std::chrono::hours wrap) {
  Time s = base.Add(kDay * start_days + std::chrono::hours(start.hour) + std::chrono::minutes(start.min));
  Time e = base.Add(kDay * end_days + std::chrono::hours(end.hour) + std::chrono::minutes(end.min));
  if (e.Before(s)) e = e.Add(wrap);
  return NewWindow(std::move(s), std::move(e));
}

// The walk shared by the calendar providers: `windows` in ascending start
// order; each one that starts at or before t is either forming (the next
// window) or finished (the active window); later ones win.
WindowResult Walk(const std::vector<RangePtr>& windows, const Time& t) {
  WindowResult out;
  for (const auto& w : windows) {
    if (w == nullptr) continue;
    if (w->StartTime.After(t)) break;
    if (IsForming(w, t)) {
      out.NextWindow = w;
    } else {
      out.ActiveWindow = w;
    }
  }
  return out;
}

class WeekdayProvider final : public Provider {
 public:
  WeekdayProvider(int start_day, int end_day, Clock start, Clock end)
      : start_day_(start_day), end_day_(end_day), start_(start), end_(end) {}

  WindowResult GetWindows(const Time& t) const override {
    Time week = StartOfWeek(t);
    RangePtr previous = Of(week.Add(-kWeek));
    RangePtr current = Of(week);
    WindowResult out = Walk({previous, current}, t);
    // A window that runs into the next week may still be forming when the
    // next one has not begun; the finished one is then a week older.
    if (out.NextWindow == previous) out.ActiveWindow = Of(week.Add(-2 * kWeek));
    return out;
  }
  std::chrono::hours HistoryDepth() const override { return std::chrono::hours(346); }
  bool IsStatic() const override { return false; }
  RangeType Type() const override { return kWeekday; }

 private:
  RangePtr Of(const Time& week) const {
    return Window(week, WeekOffset(start_day_), WeekOffset(end_day_), start_, end_, kWeek);
  }

  int start_day_;
  int end_day_;
  Clock start_;
  Clock end_;
};

class MonthlyProvider final : public Provider {
 public:
  MonthlyProvider(int day, Clock start, Clock end) : day_(day), start_(start), end_(end) {}

  WindowResult GetWindows(const Time& t) const override {
    Time u = t.UTC();
    RangePtr previous = Of(u.Year(), u.Month() - 1);
    RangePtr current = Of(u.Year(), u.Month());
    WindowResult out = Walk({previous, current}, t);
    if (out.NextWindow != nullptr && out.NextWindow == previous) out.ActiveWindow = Of(u.Year(), u.Month() - 2);
    return out;
  }
  std::chrono::hours HistoryDepth() const override { return std::chrono::hours(1498); }
  bool IsStatic() const override { return false; }
  RangeType Type() const override { return kMonthly; }

 private:
  // The window of a month (months below 1 count back into earlier years);
  // none when the month is shorter than the day.
  RangePtr Of(int year, int month) const {
    Time first = Time::Date(year, month, 1, 0, 0, 0, 0, ::global::Location::UTC());
    int days = Time::Date(first.Year(), first.Month() + 1, 0, 0, 0, 0, 0, ::global::Location::UTC()).Day();
    if (days < day_) return nullptr;
    return Window(first, day_ - 1, day_ - 1, start_, end_, kDay);
  }

  int day_;
  Clock start_;
  Clock end_;
};

class MultiWeekdayProvider final : public Provider {
 public:
  MultiWeekdayProvider(std::vector<int> days, Clock start, Clock end)
      : days_(std::move(days)), start_(start), end_(end) {
    std::sort(days_.begin(), days_.end());
  }

  WindowResult GetWindows(const Time& t) const override {
    Time week = StartOfWeek(t);
    std::vector<RangePtr> windows;
    windows.reserve(days_.size() * 3);
    // Three weeks, so that a window running past midnight into this week
    // still finds the finished one before it.
    for (int k = 2; k >= 0; --k) {
      Time base = week.Add(-kWeek * k);
      for (int d : days_) windows.push_back(Window(base, WeekOffset(d), WeekOffset(d), start_, end_, kDay));
    }
    std::stable_sort(windows.begin(), windows.end(),
                     [](const RangePtr& a, const RangePtr& b) { return a->StartTime.Before(b->StartTime); });
    return Walk(windows, t);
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

  WindowResult GetWindows(const Time&) const override {
    auto r = NewWindow(Time::Date(2000, 1, 1, 0, 0, 0, 0, ::global::Location::UTC()),
                       Time::Date(2099, 12, 31, 23, 59, 59, 0, ::global::Location::UTC()));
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

Time StartOfWeek(const Time& t) {
  Time u = t.UTC();
  Time midnight = Time::Date(u.Year(), u.Month(), u.Day(), 0, 0, 0, 0, ::global::Location::UTC());
  return midnight.Add(-kDay * WeekOffset(u.Weekday()));
}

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
