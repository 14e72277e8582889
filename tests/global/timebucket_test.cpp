#include "global/timebucket.hpp"

#include <gtest/gtest.h>

namespace global {
namespace {

const Location kWest5 = FixedZone("EST", -5 * 3600);

TEST(TimeBuckets, StartsInTheTimesOwnLocation) {
  // 2024-03-03 is a Sunday; 23:59 five hours west is already Monday in UTC.
  const Time sunday = Time::Date(2024, 3, 3, 23, 59, 30, 250, kWest5);
  const Time midweek = Time::Date(2024, 2, 29, 10, 17, 45, 999'999'999, kWest5);
  struct Case {
    const char* name;
    Time (*fn)(const Time&);
    Time in;
    std::string want;
  };
  const Case cases[] = {
      {"minute", StartOfMinute, midweek, "2024-02-29T10:17:00-05:00"},
      {"hour", StartOfHour, midweek, "2024-02-29T10:00:00-05:00"},
      {"day", StartOfDay, midweek, "2024-02-29T00:00:00-05:00"},
      {"week of a Thursday", StartOfWeek, midweek, "2024-02-26T00:00:00-05:00"},
      {"week of Sunday 23:59", StartOfWeek, sunday, "2024-02-26T00:00:00-05:00"},
      {"week of the same instant in UTC", StartOfWeek, sunday.UTC(), "2024-03-04T00:00:00Z"},
      {"week of Monday 00:00", StartOfWeek, Time::Date(2024, 3, 4, 0, 0, 0, 0, kWest5), "2024-03-04T00:00:00-05:00"},
      {"week across a year", StartOfWeek, Time::Date(2025, 1, 1, 8, 0, 0, 0, Location::UTC()), "2024-12-30T00:00:00Z"},
      {"month", StartOfMonth, midweek, "2024-02-01T00:00:00-05:00"},
      {"year", StartOfYear, midweek, "2024-01-01T00:00:00-05:00"},
      {"zero time", StartOfDay, Time(), "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Time got = c.fn(c.in);
    EXPECT_EQ(got.String(), c.want);
    EXPECT_EQ(got.Loc(), c.in.Loc());
  }
}

TEST(TimeBuckets, DayStartAcrossDaylightSaving) {
  auto ny = LoadLocation("America/New_York");
  ASSERT_TRUE(ny.ok());
  // The day of the spring change starts at 00:00 EST, the day after at 00:00 EDT.
  EXPECT_EQ(StartOfDay(Time::Date(2024, 3, 10, 15, 0, 0, 0, *ny)).String(), "2024-03-10T00:00:00-05:00");
  EXPECT_EQ(StartOfDay(Time::Date(2024, 3, 11, 15, 0, 0, 0, *ny)).String(), "2024-03-11T00:00:00-04:00");
}

TEST(TimeBuckets, StartsInARepeatedHourAreNeverAfterTheTime) {
  auto berlin = LoadLocation("Europe/Berlin");
  ASSERT_TRUE(berlin.ok());
  // 2024-10-27: 03:00 CEST goes back to 02:00 CET, so 02:00 to 03:00 happens
  // twice, first at +02:00 (00:00 to 01:00 UTC), then at +01:00.
  struct Case {
    const char* utc;
    Time (*fn)(const Time&);
    const char* want;
  };
  const Case cases[] = {
      {"2024-10-27T00:30:15Z", StartOfHour, "2024-10-27T02:00:00+02:00"},
      {"2024-10-27T00:30:15Z", StartOfMinute, "2024-10-27T02:30:00+02:00"},
      {"2024-10-27T01:30:15Z", StartOfHour, "2024-10-27T02:00:00+01:00"},
      {"2024-10-27T01:30:15Z", StartOfMinute, "2024-10-27T02:30:00+01:00"},
      {"2024-10-27T00:30:15Z", StartOfDay, "2024-10-27T00:00:00+02:00"},
      // Spring: 02:00 to 03:00 does not exist; 03:30 CEST starts at 03:00.
      {"2024-03-31T01:30:00Z", StartOfHour, "2024-03-31T03:00:00+02:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utc);
    auto in = Parse(kRFC3339, c.utc);
    ASSERT_TRUE(in.ok());
    const Time t = in->In(*berlin);
    const Time got = c.fn(t);
    EXPECT_EQ(got.String(), c.want);
    EXPECT_FALSE(got.After(t));
  }
}

TEST(AfterOrEqual, ComparesInstants) {
  const Time a = Time::FromUnix(100);
  EXPECT_TRUE(AfterOrEqual(a, a));
  EXPECT_TRUE(AfterOrEqual(a.In(kWest5), a));  // same instant, other location
  EXPECT_TRUE(AfterOrEqual(a.Add(std::chrono::nanoseconds(1)), a));
  EXPECT_FALSE(AfterOrEqual(a, a.Add(std::chrono::nanoseconds(1))));
}

}  // namespace
}  // namespace global
