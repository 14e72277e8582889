#pragma once
// Range providers: they turn a trigger's schedule into concrete windows.
// Asked at a moment, a provider names the latest window that has ended (the
// active window, whose levels breakouts are measured against) and the window
// forming at that moment, if any (the next window, still being recorded).
//
// Every window is computed in UTC and ends exclusively; weeks start on
// Monday 00:00 UTC. A window whose end lies before its start on the clock
// (22:00 to 02:00, Friday 22:00 to Monday 02:00) ends on the following day
// or week, so it forms across midnight or the weekend.
//
// Providers are immutable and may be called from any thread. Each call of
// GetWindows makes new Range records; the engine fills the ones it keeps.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "global/error.hpp"
#include "global/time.hpp"
#include "num/helpers.hpp"

namespace zelk5::yqv::strat::rangeprovider {

using RangeType = std::string;
inline constexpr const char* kWeekday = "weekday";
inline constexpr const char* kMonthly = "monthly";
inline constexpr const char* kMultiWeekday = "multi_weekday";
inline constexpr const char* kCustom = "custom";

using RangeStatus = std::string;
inline constexpr const char* kIncomplete = "incomplete";
inline constexpr const char* kActive = "active";
inline constexpr const char* kPast = "past";

/// One window; Top and Bottom are NaN until the first update.
struct Range {
  num::Num Top = num::NaN();
  num::Num Bottom = num::NaN();
  ::global::Time StartTime;  // inclusive, UTC
  ::global::Time EndTime;    // exclusive, UTC
  RangeStatus Status = kIncomplete;
};
/// Absent (nullptr) is "no window".
using RangePtr = std::shared_ptr<Range>;

/// The range exists and `t` is before its start.
bool IsFuture(const RangePtr& r, const ::global::Time& t);
/// The range exists and start <= t < end.
bool IsForming(const RangePtr& r, const ::global::Time& t);
/// The range exists and both levels are known.
bool IsValid(const RangePtr& r);
/// Widens the range to take in `high` and `low`; nothing on an absent range.
void UpdateBoundaries(const RangePtr& r, const num::Num& high, const num::Num& low);

struct WindowResult {
  RangePtr ActiveWindow;
  RangePtr NextWindow;
};

/// A window's bounds in Unix seconds, start inclusive, end exclusive.
struct Span {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const Span&) const = default;
};
/// The bounds GetWindows gives, without making records: the engine asks
/// for them on every candle and makes a record only when it keeps one.
struct WindowSpans {
  std::optional<Span> active;
  std::optional<Span> next;
  /// The same bounds hold from the moment asked up to (not including) this
  /// Unix second: the next window start or end that can change them.
  std::int64_t until = 0;
};
/// A new "incomplete" record of a span with unknown levels; none for none.
RangePtr ToRange(const std::optional<Span>& s);

class Provider {
 public:
  virtual ~Provider() = default;
  /// New records of the active and the forming window at `t`.
  virtual WindowResult GetWindows(const ::global::Time& t) const;
  /// Their bounds alone.
  virtual WindowSpans Spans(const ::global::Time& t) const = 0;
  /// How much candle history the engine loads and keeps; zero for none.
  virtual std::chrono::hours HistoryDepth() const = 0;
  virtual bool IsStatic() const = 0;
  virtual RangeType Type() const = 0;
};
using ProviderPtr = std::shared_ptr<const Provider>;

/// Day number (Sunday 0 .. Saturday 6) of an English day name in any letter
/// case; any other text gives Monday (1).
int ParseDay(std::string_view name);
/// Hour and minute of "HH:MM"; what cannot be read stays 0 ("" is 00:00,
/// "9" is 09:00). Hours of 24 or more run into the following day.
std::pair<int, int> ParseClock(std::string_view text);
/// Monday 00:00 UTC on or before `t`.
::global::Time StartOfWeek(const ::global::Time& t);

ProviderPtr NewWeekdayProvider(std::string_view start_day, std::string_view end_day, std::string_view start_time,
                               std::string_view end_time);
ProviderPtr NewMonthlyProvider(int day_of_month, std::string_view start_time, std::string_view end_time);
ProviderPtr NewMultiWeekdayProvider(const std::vector<std::string>& days, std::string_view start_time,
                                    std::string_view end_time);
ProviderPtr NewCustomProvider(double top, double bottom);

/// The provider of a range type (exact lower-case text), validated:
/// "dayOfMonth must be between 1 and 31, got %d", "multi_weekday provider
/// requires at least one selected day", "custom range top (%f) must be
/// greater than bottom (%f)", "unknown range type: %s".
::global::Result<ProviderPtr> NewProvider(std::string_view range_type, std::string_view start_day,
                                        std::string_view end_day, std::string_view start_time,
                                        std::string_view end_time, int day_of_month,
                                        const std::vector<std::string>& selected_days, double custom_top,
                                        double custom_bottom);

}  // namespace zelk5::yqv::strat::rangeprovider
