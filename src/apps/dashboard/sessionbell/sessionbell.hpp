#pragma once
// The market session bell: whether the regular NYSE session, or a weekly
// session the user writes as text, is open, the next opening or closing,
// and the reminders task that notifies a chosen time before (or at) one.
//
//   auto st = dashboard::sessionbell::GetNYSEStatusAndCountdown(global::Time::Now());
//   auto mine = dashboard::sessionbell::GetCustomSessionStatusAndCountdown(now, {"Mon, 9:30am - 4pm"});
//
// NYSE times are computed and returned in "America/New_York"; custom
// sessions in the server's local zone (TZ, else /etc/localtime).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "notifications/types.hpp"

namespace scheduler {
class Scheduler;
}

namespace dashboard::sessionbell {

inline constexpr std::string_view kTaskID = "sessionbell-reminders";
inline constexpr std::string_view kTaskName = "Session Bell Reminders";

inline constexpr std::string_view kEventOpens = "Opens";
inline constexpr std::string_view kEventCloses = "Closes";

/// The status route's data and what the reminders count down to.
struct SessionStatus {
  bool IsOpen = false;
  std::string NextEvent;
  /// The zero time when a custom list has no valid entry.
  global::Time NextEventTime;
  static void Describe(rec::Record<SessionStatus>& r);
};

/// A New York calendar date.
struct Date {
  int Year = 0;
  int Month = 0;
  int Day = 0;
  friend auto operator<=>(const Date&, const Date&) = default;
};

struct Holiday {
  sessionbell::Date Date;
  std::string Name;
};

/// A session that ends early, at `Hour`:`Minute` New York.
struct EarlyClosure {
  sessionbell::Date Date;
  int Hour = 13;
  int Minute = 0;
};

/// One year of the exchange's calendar: holidays by date, early closures.
struct YearCalendar {
  std::vector<Holiday> Holidays;
  std::vector<EarlyClosure> EarlyClosures;
  bool IsHoliday(const Date& d) const;
  const EarlyClosure* EarlyClosureOn(const Date& d) const;
};

/// The calendar of `year` (computed once per year and kept).
const YearCalendar& NYSEYear(int year);

/// (open, next event, its time) of the NYSE at `now`, in New York time.
/// Fails only when the tz database has no "America/New_York".
global::Result<SessionStatus> GetNYSEStatusAndCountdown(const global::Time& now);

/// A time of day of a custom entry.
struct CustomTime {
  int Hour = 0;
  int Minute = 0;
  friend bool operator==(const CustomTime&, const CustomTime&) = default;
};

/// One weekly custom session: weekday (Sunday 0) and its two times.
struct ParsedSession {
  int Weekday = 0;
  CustomTime Open;
  CustomTime Close;
  friend bool operator==(const ParsedSession&, const ParsedSession&) = default;
};

/// "9:30am", "09:30", "4pm", "16"; nothing when the text is no time of day.
std::optional<CustomTime> ParseTimeString(std::string_view text);
/// "Mon, 9:30am - 4pm"; nothing when the entry does not match or a time
/// fails.
std::optional<ParsedSession> ParseSessionEntry(std::string_view entry);

/// The most weekly sessions one status request may ask about: each entry
/// is parsed and walked forward, so the body's size alone bounds too little.
inline constexpr std::size_t kMaxCustomSessionEntries = 64;

/// The status of the weekly sessions `entries` at `now`, in the server's
/// local zone. Invalid entries are ignored; none valid gives (false,
/// "Opens", zero time).
SessionStatus GetCustomSessionStatusAndCountdown(const global::Time& now, const std::vector<std::string>& entries);

/// One reminder of a bell widget.
struct SessionBellReminder {
  std::string Event;
  std::string LeadTimeInterval;
  std::int64_t LeadTimeValue = 0;
  notifications::NotificationConfig NotificationService;
  global::Time LastTriggerTime;
  static void Describe(rec::Record<SessionBellReminder>& r);
};

/// The config of a "sessionBell" widget.
struct SessionBellWidgetConfig {
  std::string Session;
  std::string CustomSessionTitle;
  std::vector<std::string> CustomSession;
  std::vector<SessionBellReminder> Reminders;
  static void Describe(rec::Record<SessionBellWidgetConfig>& r);
};

/// The countdown's fields and text: "%d days, %02d hours and %02d minutes",
/// without the days when they are 0.
struct Countdown {
  std::int64_t Days = 0;
  std::int64_t Hours = 0;
  std::int64_t Minutes = 0;
  std::string Text;
};
Countdown CountdownOf(std::chrono::nanoseconds d);

/// Registers the reminders callback and creates the task once.
void StartMonitoring(scheduler::Scheduler* s);

/// One reminders run at `now` over the "sessionBell" widgets of `main`:
/// sends what is due and writes the trigger times back. Fails only when the
/// widgets cannot be read.
global::Error ProcessReminders(const db::DB& main, const global::Time& now);

}  // namespace dashboard::sessionbell
