#include "plugin_common/utils/time.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace utils = plugin_common::utils;
using global::Time;

Time InZone(const std::string& rfc3339, const std::string& zone) {
  auto t = global::ParseRFC3339(rfc3339);
  auto loc = global::LoadLocation(zone);
  EXPECT_TRUE(t.ok() && loc.ok()) << rfc3339 << " " << zone;
  return t.ok() && loc.ok() ? t->In(*loc) : Time();
}

// Each start is read from the calendar in the time's own zone and keeps that
// zone, also on the days Berlin changes its clocks.
TEST(StartOf, CalendarStartsInTheTimesOwnZone) {
  struct Case {
    std::string name, t, zone;
    std::string minute, hour, day, week, month, year;
  } cases[] = {
      {"Sunday evening after the spring change", "2024-03-31T18:07:42.5+02:00", "Europe/Berlin",
       "2024-03-31T18:07:00+02:00", "2024-03-31T18:00:00+02:00", "2024-03-31T00:00:00+01:00",
       "2024-03-25T00:00:00+01:00", "2024-03-01T00:00:00+01:00", "2024-01-01T00:00:00+01:00"},
      {"Monday midnight", "2024-10-28T00:00:00+01:00", "Europe/Berlin", "2024-10-28T00:00:00+01:00",
       "2024-10-28T00:00:00+01:00", "2024-10-28T00:00:00+01:00", "2024-10-28T00:00:00+01:00",
       "2024-10-01T00:00:00+02:00", "2024-01-01T00:00:00+01:00"},
      {"UTC on a leap day", "2024-02-29T23:59:59.999999999Z", "UTC", "2024-02-29T23:59:00Z", "2024-02-29T23:00:00Z",
       "2024-02-29T00:00:00Z", "2024-02-26T00:00:00Z", "2024-02-01T00:00:00Z", "2024-01-01T00:00:00Z"},
      {"Sunday 18:00 in New York", "2024-06-09T18:00:00-04:00", "America/New_York", "2024-06-09T18:00:00-04:00",
       "2024-06-09T18:00:00-04:00", "2024-06-09T00:00:00-04:00", "2024-06-03T00:00:00-04:00",
       "2024-06-01T00:00:00-04:00", "2024-01-01T00:00:00-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Time t = InZone(c.t, c.zone);
    EXPECT_EQ(utils::StartOfMinute(t).String(), c.minute);
    EXPECT_EQ(utils::StartOfHour(t).String(), c.hour);
    EXPECT_EQ(utils::StartOfDay(t).String(), c.day);
    EXPECT_EQ(utils::StartOfWeek(t).String(), c.week);
    EXPECT_EQ(utils::StartOfMonth(t).String(), c.month);
    EXPECT_EQ(utils::StartOfYear(t).String(), c.year);
    EXPECT_EQ(utils::StartOfWeek(t).Loc().Name(), c.zone);
  }
}

}  // namespace
