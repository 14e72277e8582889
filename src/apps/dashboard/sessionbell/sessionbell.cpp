#include "apps/dashboard/sessionbell/sessionbell.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include <date/date.h>

#include "apps/dashboard/internal/log.hpp"
#include "apps/dashboard/internal/minute_task.hpp"
#include "apps/dashboard/types/types.hpp"
#include "db/store.hpp"
#include "global/mapstruct.hpp"
#include "global/timebucket.hpp"
#include "notifications/message/message_builder.hpp"
#include "notifications/registry.hpp"
#include "scheduler/cron.hpp"
#include "scheduler/scheduler.hpp"

namespace dashboard::sessionbell {

using internal::Log;

void SessionStatus::Describe(rec::Record<SessionStatus>& r) {
  r.Name("sessionbell.SessionStatus");
  r.Field("IsOpen", &SessionStatus::IsOpen).Json("isOpen");
  r.Field("NextEvent", &SessionStatus::NextEvent).Json("nextEvent");
  r.Field("NextEventTime", &SessionStatus::NextEventTime).Json("nextEventTime");
}

void SessionBellReminder::Describe(rec::Record<SessionBellReminder>& r) {
  r.Name("sessionbell.SessionBellReminder");
  r.Field("Event", &SessionBellReminder::Event).Json("event");
  r.Field("LeadTimeInterval", &SessionBellReminder::LeadTimeInterval).Json("leadTimeInterval");
  r.Field("LeadTimeValue", &SessionBellReminder::LeadTimeValue).Json("leadTimeValue");
  r.Field("NotificationService", &SessionBellReminder::NotificationService).Json("notificationService");
  r.Field("LastTriggerTime", &SessionBellReminder::LastTriggerTime).Json("lastTriggerTime");
}

void SessionBellWidgetConfig::Describe(rec::Record<SessionBellWidgetConfig>& r) {
  r.Name("sessionbell.SessionBellWidgetConfig");
  r.Field("Session", &SessionBellWidgetConfig::Session).Json("session");
  r.Field("CustomSessionTitle", &SessionBellWidgetConfig::CustomSessionTitle).Json("customSessionTitle");
  r.Field("CustomSession", &SessionBellWidgetConfig::CustomSession).Json("customSession");
  r.Field("Reminders", &SessionBellWidgetConfig::Reminders).Json("reminders");
}

// ---------------------------------------------------------------- calendar

namespace {

constexpr int kSunday = 0, kMonday = 1, kThursday = 4, kFriday = 5, kSaturday = 6;

date::sys_days DaysOf(const Date& d) {
  return date::sys_days(date::year{d.Year} / date::month{static_cast<unsigned>(d.Month)} /
                        date::day{static_cast<unsigned>(d.Day)});
}

Date DateOf(date::sys_days days) {
  const date::year_month_day ymd{days};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

Date AddDays(const Date& d, int n) { return DateOf(DaysOf(d) + date::days{n}); }

int WeekdayOf(const Date& d) { return static_cast<int>(date::weekday(DaysOf(d)).c_encoding()); }

// The n-th `weekday` of the month.
Date NthWeekday(int year, int month, int weekday, int n) {
  const Date first{year, month, 1};
  return AddDays(first, ((weekday - WeekdayOf(first) + 7) % 7) + 7 * (n - 1));
}

// The last `weekday` of the month.
Date LastWeekday(int year, int month, int weekday) {
  const date::year_month_day_last ymdl{date::year{year} / date::month{static_cast<unsigned>(month)} / date::last};
  const Date last = DateOf(date::sys_days(ymdl));
  return AddDays(last, -((WeekdayOf(last) - weekday + 7) % 7));
}

// Easter Sunday: the anonymous Gregorian algorithm (Meeus/Jones/Butcher).
Date Easter(int y) {
  const int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4, f = (b + 8) / 25, g = (b - f + 1) / 3;
  const int h = (19 * a + b - d - g + 15) % 30, i = c / 4, k = c % 4;
  const int l = (32 + 2 * e + 2 * i - h - k) % 7, m = (a + 11 * h + 22 * l) / 451;
  const int n = h + l - 7 * m + 114;
  return {y, n / 31, (n % 31) + 1};
}

// When a fixed-date holiday is observed: a Sunday moves to the Monday
// after; a Saturday to the Friday before, as the exchange closes it, but
// only inside the same month (New Year's Day on a Saturday is not moved
// into the old year, whose list is already fixed).
std::optional<Date> Observed(const Date& d) {
  switch (WeekdayOf(d)) {
    case kSunday:
      return AddDays(d, 1);
    case kSaturday:
      if (d.Day == 1) return std::nullopt;
      return AddDays(d, -1);
    default:
      return d;
  }
}

YearCalendar BuildYear(int year) {
  YearCalendar cal;
  auto fixed = [&](int month, int day, std::string name) {
    if (auto d = Observed({year, month, day})) cal.Holidays.push_back({*d, std::move(name)});
  };
  const Date thanksgiving = NthWeekday(year, 11, kThursday, 4);
  fixed(1, 1, "New Year's Day");
  cal.Holidays.push_back({NthWeekday(year, 1, kMonday, 3), "Martin Luther King Jr. Day"});
  cal.Holidays.push_back({NthWeekday(year, 2, kMonday, 3), "Washington's Birthday"});
  cal.Holidays.push_back({AddDays(Easter(year), -2), "Good Friday"});
  cal.Holidays.push_back({LastWeekday(year, 5, kMonday), "Memorial Day"});
  if (year > 2021) fixed(6, 19, "Juneteenth National Independence Day");
  fixed(7, 4, "Independence Day");
  cal.Holidays.push_back({NthWeekday(year, 9, kMonday, 1), "Labor Day"});
  cal.Holidays.push_back({thanksgiving, "Thanksgiving Day"});
  fixed(12, 25, "Christmas Day");
  std::sort(cal.Holidays.begin(), cal.Holidays.end(),
            [](const Holiday& a, const Holiday& b) { return a.Date < b.Date; });

  auto early = [&](const Date& d) {
    const int wd = WeekdayOf(d);
    if (wd >= kMonday && wd <= kThursday) cal.EarlyClosures.push_back({.Date = d});
  };
  early({year, 7, 3});
  cal.EarlyClosures.push_back({.Date = AddDays(thanksgiving, 1)});
  early({year, 12, 24});
  return cal;
}

// 09:30 and 16:00 New York: the regular session.
constexpr int kOpenHour = 9, kOpenMinute = 30, kCloseHour = 16;

global::Result<global::Location> NewYork() {
  static const global::Result<global::Location> kZone = global::LoadLocation("America/New_York");
  return kZone;
}

bool IsTradingDay(const Date& d) {
  const int wd = WeekdayOf(d);
  return wd >= kMonday && wd <= kFriday && !NYSEYear(d.Year).IsHoliday(d);
}

global::Time At(const Date& d, int hour, int minute, const global::Location& loc) {
  return global::Time::Date(d.Year, d.Month, d.Day, hour, minute, 0, 0, loc);
}

}  // namespace

bool YearCalendar::IsHoliday(const Date& d) const {
  return std::any_of(Holidays.begin(), Holidays.end(), [&](const Holiday& h) { return h.Date == d; });
}

const EarlyClosure* YearCalendar::EarlyClosureOn(const Date& d) const {
  for (const EarlyClosure& e : EarlyClosures) {
    if (e.Date == d) return &e;
  }
  return nullptr;
}

const YearCalendar& NYSEYear(int year) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<YearCalendar>> years;
  std::lock_guard lock(mu);
  auto& slot = years[year];
  if (!slot) slot = std::make_unique<YearCalendar>(BuildYear(year));
  return *slot;
}

global::Result<SessionStatus> GetNYSEStatusAndCountdown(const global::Time& now) {
  auto ny = NewYork();
  if (!ny.ok()) return ny.error();
  const global::Time t = now.In(*ny);
  const Date today{t.Year(), t.Month(), t.Day()};
  if (IsTradingDay(today)) {
    const global::Time open = At(today, kOpenHour, kOpenMinute, *ny);
    const EarlyClosure* early = NYSEYear(today.Year).EarlyClosureOn(today);
    const global::Time close = early ? At(today, early->Hour, early->Minute, *ny) : At(today, kCloseHour, 0, *ny);
    if (t.Before(open)) return SessionStatus{false, std::string(kEventOpens), open};
    // Open from the opening instant on, as custom sessions are.
    if (t.Before(close)) return SessionStatus{true, std::string(kEventCloses), close};
  }
  Date next = AddDays(today, 1);
  while (!IsTradingDay(next)) next = AddDays(next, 1);
  return SessionStatus{false, std::string(kEventOpens), At(next, kOpenHour, kOpenMinute, *ny)};
}

// ---------------------------------------------------------------- custom sessions

namespace {

std::string TrimLower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A decimal integer with an optional sign, nothing else.
std::optional<int> Integer(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<CustomTime> HourMinute(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) {
    auto h = Integer(s);
    if (!h) return std::nullopt;
    return CustomTime{*h, 0};
  }
  if (s.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  auto h = Integer(s.substr(0, colon));
  auto m = Integer(s.substr(colon + 1));
  if (!h || !m) return std::nullopt;
  return CustomTime{*h, *m};
}

void RemoveAll(std::string& s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what)) s.erase(pos, what.size());
}

const RE2& EntryPattern() {
  static const RE2 kPattern(
      R"(^(monday|tuesday|wednesday|thursday|friday|saturday|sunday|mon|tue|wed|thu|fri|sat|sun)\s*,\s*(.+?)\s*-\s*(.+)$)");
  return kPattern;
}

int WeekdayNamed(std::string_view name) {
  static constexpr std::string_view kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
  for (int i = 0; i < 7; ++i) {
    if (name.substr(0, 3) == kDays[i]) return i;
  }
  return -1;
}

}  // namespace

std::optional<CustomTime> ParseTimeString(std::string_view text) {
  std::string s = TrimLower(text);
  const bool pm = s.find("pm") != std::string::npos;
  const bool am = s.find("am") != std::string::npos;
  std::optional<CustomTime> t;
  if (!am && !pm) {
    t = HourMinute(s);
  } else {
    RemoveAll(s, "am");
    RemoveAll(s, "pm");
    t = HourMinute(TrimLower(s));
    if (t) {
      if (pm && t->Hour != 12) {
        t->Hour += 12;
      } else if (!pm && am && t->Hour == 12) {
        t->Hour = 0;
      }
    }
  }
  if (!t || t->Hour < 0 || t->Hour > 23 || t->Minute < 0 || t->Minute > 59) return std::nullopt;
  return t;
}

std::optional<ParsedSession> ParseSessionEntry(std::string_view entry) {
  const std::string s = TrimLower(entry);
  std::string day, open, close;
  if (!RE2::FullMatch(s, EntryPattern(), &day, &open, &close)) return std::nullopt;
  auto o = ParseTimeString(open);
  auto c = ParseTimeString(close);
  if (!o || !c) return std::nullopt;
  return ParsedSession{WeekdayNamed(day), *o, *c};
}

SessionStatus GetCustomSessionStatusAndCountdown(const global::Time& now, const std::vector<std::string>& entries) {
  std::vector<ParsedSession> sessions;
  for (const std::string& e : entries) {
    if (auto p = ParseSessionEntry(e)) sessions.push_back(*p);
  }
  if (sessions.empty()) return {false, std::string(kEventOpens), global::Time()};
  const global::Location local = global::Location::Local();
  const global::Time t = now.In(local);
  auto first_on = [&](int weekday) -> const ParsedSession* {
    for (const ParsedSession& p : sessions) {
      if (p.Weekday == weekday) return &p;
    }
    return nullptr;
  };
  auto at = [&](const global::Time& day, const CustomTime& ct) {
    return global::Time::Date(day.Year(), day.Month(), day.Day(), ct.Hour, ct.Minute, 0, 0, local);
  };
  if (const ParsedSession* today = first_on(t.Weekday())) {
    const global::Time open = at(t, today->Open);
    const global::Time close = at(t, today->Close);
    if (t.Before(open)) return {false, std::string(kEventOpens), open};
    if (t.Before(close)) return {true, std::string(kEventCloses), close};
  }
  for (int i = 1; i <= 7; ++i) {
    // Calendar days of the local zone, so a change of the clocks keeps
    // the session's wall-clock time.
    const global::Time day = t.AddDate(0, 0, i);
    if (const ParsedSession* s = first_on(day.Weekday())) return {false, std::string(kEventOpens), at(day, s->Open)};
  }
  return {false, std::string(kEventOpens), global::Time()};
}

// ---------------------------------------------------------------- reminders

Countdown CountdownOf(std::chrono::nanoseconds d) {
  const double hours = std::chrono::duration<double, std::ratio<3600>>(d).count();
  Countdown c;
  c.Days = static_cast<std::int64_t>(hours / 24);
  c.Hours = static_cast<std::int64_t>(hours) % 24;
  c.Minutes = std::chrono::duration_cast<std::chrono::minutes>(d).count() % 60;
  c.Text = c.Days != 0 ? global::Sprintf("%d days, %02d hours and %02d minutes", c.Days, c.Hours, c.Minutes)
                       : global::Sprintf("%02d hours and %02d minutes", c.Hours, c.Minutes);
  return c;
}

namespace {

}  // namespace

global::Error ProcessReminders(const db::DB& main, const global::Time& clock_now) {
  auto widgets = main.Find<types::Widget>("type = ?", {std::string(types::kWidgetTypeSessionBell)});
  if (!widgets.ok()) return global::Errorf("Failed to fetch Session Bell widgets: %v", widgets.error());
  const global::Time now = global::StartOfMinute(clock_now.UTC());
  const global::Time status_time = now.Add(-std::chrono::seconds(1));
  // Every NYSE widget counts down to the same event: computed once a run.
  std::optional<global::Result<SessionStatus>> nyse;

  for (const types::Widget& w : *widgets) {
    SessionBellWidgetConfig cfg;
    if (auto err = global::MapToStruct(types::ConfigValue(w), cfg)) {
      Log().Errorf("Failed to parse widget (id=%d) config: %v", w.ID, err);
      continue;
    }
    SessionStatus status;
    if (cfg.Session == "nyse") {
      if (!nyse) nyse = GetNYSEStatusAndCountdown(status_time);
      if (!nyse->ok()) {
        Log().Errorf("Failed to compute the NYSE status for widget (id=%d): %v", w.ID, nyse->error());
        continue;
      }
      status = **nyse;
    } else if (cfg.Session == "custom") {
      if (cfg.CustomSession.empty()) {
        Log().Errorf("Custom session data is required for widget (id=%d)", w.ID);
        continue;
      }
      status = GetCustomSessionStatusAndCountdown(status_time, cfg.CustomSession);
    } else {
      Log().Errorf("Unknown session type '%s' for widget (id=%d)", cfg.Session, w.ID);
      continue;
    }
    if (status.NextEventTime.IsZero()) continue;
    const global::Time& event_time = status.NextEventTime;
    const bool opens = status.NextEvent == kEventOpens;
    const std::string event = opens ? "open" : "close";

    bool fired = false;
    for (SessionBellReminder& r : cfg.Reminders) {
      auto lead = scheduler::ParseDuration(std::to_string(r.LeadTimeValue) + r.LeadTimeInterval);
      if (!lead.ok()) {
        Log().Errorf("Failed to parse lead time for widget (id=%d): %v", w.ID, lead.error());
        continue;
      }
      const global::Time trigger = event_time.Add(-*lead);
      if (now.Before(trigger) || r.LastTriggerTime.Equal(event_time)) continue;
      auto svc = notifications::DefaultRegistry().GetForUser(w.UserID, r.NotificationService.ID);
      if (!svc.ok()) {
        Log().Errorf("Failed to get notification service for widget (id=%d): %v", w.ID, svc.error());
        continue;
      }
      if (r.Event != event && r.Event != "both") continue;
      const Countdown cd = CountdownOf(event_time.Sub(now));
      r.LastTriggerTime = event_time;
      const bool in_advance = lead->count() > 0;
      std::string state = event;
      if (!in_advance) state = opens ? "open" : "closed";
      const notifications::Message& tpl = r.NotificationService.Config;
      const auto built =
          notifications::NewMessage()
              .SetTitle(tpl.Title)
              .SetMessage(tpl.Message)
              .SetRcpt(tpl.Rcpt)
              .SetContext({{"widgetID", w.ID},
                           {"session", cfg.Session == "custom" ? cfg.CustomSessionTitle : cfg.Session},
                           {"inAdvance", in_advance},
                           {"status", state},
                           {"eventTime", event_time},
                           {"countdown", cd.Text},
                           {"days", cd.Days},
                           {"hours", cd.Hours},
                           {"minutes", cd.Minutes}})
              .Build();
      (void)(*svc)->Send(built.title, built.message, built.rcpt);
      Log().Infof("Triggered session reminder for widget (id=%d), session: %s, event at %v", w.ID, cfg.Session,
                  event_time);
      fired = true;
    }
    if (!fired) continue;
    json::Value m;
    if (auto err = global::StructToMap(cfg, m); err || !m.is_object()) {
      Log().Errorf("Failed to convert config for widget (id=%d): %v",
                   w.ID, err ? err : global::Error::New("config is not an object"));
      continue;
    }
    types::FreeForm next{std::map<std::string, json::Value>{}};
    for (const auto& [k, v] : m.items()) (*next)[k] = v;
    auto saved = types::SaveConfigIfUnchanged(main, w, std::move(next));
    if (!saved.ok()) {
      Log().Errorf("Failed to update widget (id=%d) in database: %v", w.ID, saved.error());
    } else if (!*saved) {
      Log().Warnf("Widget (id=%d) changed during the reminders run; the saved version stays", w.ID);
    }
  }
  return {};
}

void StartMonitoring(scheduler::Scheduler* s) {
  auto run = [](const db::DB& main, const global::Time& now) { return ProcessReminders(main, now); };
  if (auto err = internal::StartMinuteTask(s, std::string(kTaskID), std::string(kTaskName), run)) {
    Log().Errorf("Failed to check for existing NYSE Bell reminders task: %v", err);
  }
}

}  // namespace dashboard::sessionbell
