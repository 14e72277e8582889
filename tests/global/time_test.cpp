#include "global/time.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "clk/clock.hpp"
#include "global/format.hpp"

namespace global {
namespace {

using namespace std::chrono_literals;

const Location kUTC = Location::UTC();
const Location kEST = FixedZone("EST", -5 * 3600);

TEST(Time, ZeroValueIsYearOne) {
  const Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.String(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Month(), 1);
  EXPECT_EQ(zero.Day(), 1);
  EXPECT_EQ(zero.Weekday(), 1);  // Monday
  EXPECT_TRUE(zero.Equal(Time::Date(1, 1, 1, 0, 0, 0, 0, kUTC)));
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  EXPECT_FALSE(zero.Add(1ns).IsZero());
  EXPECT_EQ(Sprintf("%v", zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(TypeName<Time>(), "time.Time");
}

TEST(Time, StringAndRFC3339Forms) {
  struct Case {
    const char* name;
    Time t;
    std::string string, rfc3339;
  };
  const Case cases[] = {
      {"epoch", Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {"fraction trimmed", Time::FromUnix(1700000000, 500'000'000), "2023-11-14T22:13:20.5Z",
       "2023-11-14T22:13:20Z"},
      {"nanoseconds", Time::FromUnix(1700000000, 1), "2023-11-14T22:13:20.000000001Z", "2023-11-14T22:13:20Z"},
      {"five hours west", Time::Date(2024, 3, 1, 10, 17, 45, 120'000'000, kEST), "2024-03-01T10:17:45.12-05:00",
       "2024-03-01T10:17:45-05:00"},
      {"half-hour east", Time::Date(2024, 12, 31, 23, 59, 59, 0, FixedZone("IST", 5 * 3600 + 1800)),
       "2024-12-31T23:59:59+05:30", "2024-12-31T23:59:59+05:30"},
      {"before 1970", Time::FromUnix(-1, 999'000'000), "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.String(), c.string);
    EXPECT_EQ(c.t.Format(kRFC3339), c.rfc3339);
  }
}

TEST(Time, FormatLayoutElements) {
  // Tuesday 2024-02-06 15:04:05.012345678 in a zone five hours west.
  const Time t = Time::Date(2024, 2, 6, 15, 4, 5, 12'345'678, kEST);
  const Time morning = Time::Date(2009, 11, 10, 0, 7, 3, 0, kUTC);
  struct Case {
    Time t;
    const char* layout;
    std::string want;
  };
  const Case cases[] = {
      {t, "2006 06 01 1 Jan January 02 2 _2", "2024 24 02 2 Feb February 06 6  6"},
      {t, "15 03 3 04 4 05 5 PM pm", "15 03 3 04 4 05 5 PM pm"},
      {t, "Mon Monday MST", "Tue Tuesday EST"},
      {t, "-0700|-07:00|-07|Z07:00|Z0700|Z07|-07:00:00", "-0500|-05:00|-05|-05:00|-0500|-05|-05:00:00"},
      {t.UTC(), "Z07:00|-07:00|MST", "Z|+00:00|UTC"},
      {t, ".000|.999999999|,000000|.9|.0", ".012|.012345678|,012345||.0"},
      {morning, "3:04 PM|03 pm|.999", "12:07 AM|12 am|"},
      {morning, "002 __2", "314 314"},
      {t, "Jant Monthly", "Jant Monthly"},  // a lower-case letter after "Jan"/"Mon" is text
      {t, "_2006", "_2024"},
      {t.In(FixedZone("", -3 * 3600 - 1800)), "MST", "-0330"},
      {Time::Date(2024, 1, 1, 0, 0, 0, 0, kUTC), kRFC3339Nano, "2024-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(c.t.Format(c.layout), c.want);
  }
}

TEST(Time, DateNormalisesLikeGo) {
  struct Case {
    const char* name;
    Time got;
    std::string want;
  };
  const Case cases[] = {
      {"month 13", Time::Date(2023, 13, 1, 0, 0, 0, 0, kUTC), "2024-01-01T00:00:00Z"},
      {"month 0", Time::Date(2024, 0, 15, 0, 0, 0, 0, kUTC), "2023-12-15T00:00:00Z"},
      {"october 32", Time::Date(2024, 10, 32, 0, 0, 0, 0, kUTC), "2024-11-01T00:00:00Z"},
      {"feb 29 leap", Time::Date(2024, 2, 29, 0, 0, 0, 0, kUTC), "2024-02-29T00:00:00Z"},
      {"feb 29 common", Time::Date(2023, 2, 29, 0, 0, 0, 0, kUTC), "2023-03-01T00:00:00Z"},
      {"feb 29 1900", Time::Date(1900, 2, 29, 0, 0, 0, 0, kUTC), "1900-03-01T00:00:00Z"},
      {"feb 29 2000", Time::Date(2000, 2, 29, 0, 0, 0, 0, kUTC), "2000-02-29T00:00:00Z"},
      {"day 0", Time::Date(2024, 3, 0, 0, 0, 0, 0, kUTC), "2024-02-29T00:00:00Z"},
      {"negative seconds", Time::Date(2024, 1, 1, 0, 0, -1, 0, kUTC), "2023-12-31T23:59:59Z"},
      {"nanosecond overflow", Time::Date(2024, 1, 1, 0, 0, 0, 1'500'000'000, kUTC), "2024-01-01T00:00:01.5Z"},
      {"hour 24", Time::Date(2024, 1, 1, 24, 0, 0, 0, kEST), "2024-01-02T00:00:00-05:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.String(), c.want);
  }
}

TEST(Time, CalendarFieldsInOwnLocation) {
  // 2024-01-01T03:30:00Z is still New Year's Eve five hours west.
  const Time utc = Time::Date(2024, 1, 1, 3, 30, 0, 0, kUTC);
  const Time west = utc.In(kEST);
  EXPECT_TRUE(west.Equal(utc));
  EXPECT_FALSE(west == utc);  // same instant, other location
  EXPECT_EQ(west.Year(), 2023);
  EXPECT_EQ(west.Month(), 12);
  EXPECT_EQ(west.Day(), 31);
  EXPECT_EQ(west.Hour(), 22);
  EXPECT_EQ(west.Minute(), 30);
  EXPECT_EQ(west.Weekday(), 0);  // Sunday
  EXPECT_EQ(west.YearDay(), 365);
  const CalendarFields c = west.Calendar();
  EXPECT_EQ((std::vector<int>{c.year, c.month, c.day, c.hour, c.minute, c.second, c.weekday, c.yday}),
            (std::vector<int>{2023, 12, 31, 22, 30, 0, 0, 365}));
  EXPECT_EQ(utc.YearDay(), 1);
  EXPECT_EQ(utc.Weekday(), 1);
  EXPECT_EQ(Time::Date(2024, 12, 31, 0, 0, 0, 0, kUTC).YearDay(), 366);
}

TEST(Time, ArithmeticAndComparison) {
  const Time a = Time::FromUnix(100, 900'000'000);
  const Time b = a.Add(200ms);
  EXPECT_EQ(b.Unix(), 101);
  EXPECT_EQ(b.Nanosecond(), 100'000'000);
  EXPECT_EQ(b.Sub(a), 200ms);
  EXPECT_EQ(a.Sub(b), -200ms);
  EXPECT_EQ(a.Add(-1s).Unix(), 99);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.After(a));
  EXPECT_EQ(Time::FromUnixNano(-1).Unix(), -1);
  EXPECT_EQ(Time::FromUnixNano(-1).Nanosecond(), 999'999'999);
  EXPECT_EQ(Time::FromUnixMilli(-1500).UnixMilli(), -1500);
  EXPECT_EQ(b.UnixNano(), 101'100'000'000);
  // Far apart times saturate instead of wrapping.
  EXPECT_EQ(Time::FromUnix(1LL << 40).Sub(Time()), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time::FromUnix(INT64_MAX).Sub(Time::FromUnix(INT64_MIN)), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time::FromUnix(INT64_MIN).Sub(Time::FromUnix(INT64_MAX)), std::chrono::nanoseconds::min());
  EXPECT_EQ(Time::Date(2024, 1, 31, 12, 0, 0, 0, kEST).AddDate(0, 1, 0).String(), "2024-03-02T12:00:00-05:00");
  EXPECT_EQ(Time::Date(2024, 5, 5, 10, 47, 13, 5, kUTC).Truncate(15min).String(), "2024-05-05T10:45:00Z");
}

// Every 64-bit count since 1970 converts without overflow, and a time
// beyond the range of the seconds saturates at the earliest (its seconds'
// minimum, no nanoseconds) or the latest (maximum, 999999999) time.
TEST(Time, ExtremeCountsConvertWithoutOverflow) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    Time t;
    std::int64_t unix;
    int nsec;
  };
  const Case cases[] = {
      {"earliest nanosecond count", Time::FromUnixNano(kMin), -9'223'372'037, 145'224'192},
      {"one after it", Time::FromUnixNano(kMin + 1), -9'223'372'037, 145'224'193},
      {"latest nanosecond count", Time::FromUnixNano(kMax), 9'223'372'036, 854'775'807},
      {"earliest millisecond count", Time::FromUnixMilli(kMin), -9'223'372'036'854'776, 192'000'000},
      {"latest millisecond count", Time::FromUnixMilli(kMax), 9'223'372'036'854'775, 807'000'000},
      {"most negative nanoseconds", Time::FromUnix(0, kMin), -9'223'372'037, 145'224'192},
      {"nanoseconds past the latest second", Time::FromUnix(kMax, 1'000'000'000), kMax, 999'999'999},
      {"nanoseconds before the earliest second", Time::FromUnix(kMin, -1), kMin, 0},
      {"adding past the latest", Time::FromUnix(kMax).Add(1s), kMax, 999'999'999},
      {"adding past the earliest", Time::FromUnix(kMin).Add(-1ns), kMin, 0},
      {"adding the longest duration", Time::FromUnix(kMax - 10).Add(std::chrono::nanoseconds::max()), kMax,
       999'999'999},
      {"truncating below the earliest", Time::FromUnix(kMin, 5).Truncate(std::chrono::nanoseconds::max()), kMin, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.Unix(), c.unix);
    EXPECT_EQ(c.t.Nanosecond(), c.nsec);
  }
  EXPECT_EQ(Time::FromUnixNano(kMin).UnixNano(), kMin);
  EXPECT_EQ(Time::FromUnixNano(kMax).UnixNano(), kMax);
  EXPECT_EQ(Time::FromUnixMilli(kMin).UnixMilli(), kMin);
  EXPECT_EQ(Time::FromUnixMilli(kMax).UnixMilli(), kMax);
  // A zone's offset moves the wall clock of the latest and earliest times no
  // further than the ends of the range.
  EXPECT_EQ(Time::FromUnix(kMax).In(FixedZone("E", 3600)).Calendar().day, Time::FromUnix(kMax).Calendar().day);
  EXPECT_EQ(Time::FromUnix(kMin).In(kEST).Calendar().day, Time::FromUnix(kMin).Calendar().day);
}

TEST(Time, SysRoundTrip) {
  const auto tp = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  const Time t = Time::FromSys(tp);
  EXPECT_EQ(t.String(), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(t.ToSys(), tp);
}

TEST(Time, IanaZoneFollowsDaylightSaving) {
  auto ny = LoadLocation("America/New_York");
  ASSERT_TRUE(ny.ok()) << ny.error().Text();
  const Time winter = Time::Date(2024, 1, 15, 12, 0, 0, 0, *ny);
  const Time summer = Time::Date(2024, 7, 15, 12, 0, 0, 0, *ny);
  EXPECT_EQ(winter.Format("2006-01-02T15:04:05Z07:00 MST"), "2024-01-15T12:00:00-05:00 EST");
  EXPECT_EQ(summer.Format("2006-01-02T15:04:05Z07:00 MST"), "2024-07-15T12:00:00-04:00 EDT");
  // The wall clock right after the spring-forward gap is read in the new zone.
  EXPECT_EQ(Time::Date(2024, 3, 10, 3, 30, 0, 0, *ny).UTC().String(), "2024-03-10T07:30:00Z");
  EXPECT_EQ(Time::Date(2024, 11, 3, 0, 0, 0, 0, *ny).Add(24h).Format("15:04 MST"), "23:00 EST");
  EXPECT_EQ(ny->Name(), "America/New_York");

  auto bad = LoadLocation("Mars/Olympus_Mons");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "unknown time zone Mars/Olympus_Mons");
  EXPECT_TRUE(LoadLocation("UTC")->IsUTC());
}

TEST(Time, ParseRFC3339) {
  struct Case {
    const char* in;
    bool ok;
    std::string want;  // String() of the result, or the error text
  };
  const Case cases[] = {
      {"2024-03-01T09:30:00Z", true, "2024-03-01T09:30:00Z"},
      {"2024-03-01T09:30:00.123456789Z", true, "2024-03-01T09:30:00.123456789Z"},
      {"2024-03-01T09:30:00.1234567891Z", true, "2024-03-01T09:30:00.123456789Z"},
      {"2024-03-01T09:30:00.5-05:00", true, "2024-03-01T09:30:00.5-05:00"},
      {"2024-03-01T09:30:00+00:00", true, "2024-03-01T09:30:00Z"},
      {"2024-02-29T00:00:00Z", true, "2024-02-29T00:00:00Z"},
      {"0001-01-01T00:00:00Z", true, "0001-01-01T00:00:00Z"},
      {"2023-02-29T00:00:00Z", false, "parsing time \"2023-02-29T00:00:00Z\": day out of range"},
      {"2024-13-01T00:00:00Z", false, "parsing time \"2024-13-01T00:00:00Z\": month out of range"},
      {"2024-03-01", false,
       "parsing time \"2024-03-01\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"T\""},
      {"2024-03-01T09:30:00+0500", false,
       "parsing time \"2024-03-01T09:30:00+0500\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \"+0500\" as "
       "\"Z07:00\""},
      {"2024-03-01T09:30:00Zjunk", false, "parsing time \"2024-03-01T09:30:00Zjunk\": extra text: \"junk\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseRFC3339(c.in);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? r->String() : r.error().Text());
    EXPECT_EQ(c.ok ? r->String() : r.error().Text(), c.want);
  }
  auto west = ParseRFC3339("2024-03-01T09:30:00-05:00");
  ASSERT_TRUE(west.ok());
  EXPECT_EQ(west->Hour(), 9);
  EXPECT_EQ(west->UTC().Hour(), 14);
}

// One input parsed with a layout: `want` is the result as the test shows
// it, or the error text.
struct LayoutCase {
  const char* layout;
  const char* in;
  std::string want;
};

void ExpectParses(std::span<const LayoutCase> cases, const char* shown) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Parse(c.layout, c.in);
    EXPECT_EQ(r.ok() ? r->Format(shown) : r.error().Text(), c.want);
  }
}

// Every numeric zone element reads its own width and colons, and nothing
// else; the offsets come back whole, seconds included.
TEST(Time, ParseNumericZoneOffsets) {
  const LayoutCase cases[] = {
      {"15:04 -0700", "10:00 +0530", "10:00 +05:30:00"},
      {"15:04 -07:00", "10:00 -05:30", "10:00 -05:30:00"},
      {"15:04 -07", "10:00 +05", "10:00 +05:00:00"},
      {"15:04 -070000", "10:00 +053015", "10:00 +05:30:15"},
      {"15:04 -07:00:00", "10:00 -05:30:15", "10:00 -05:30:15"},
      {"15:04 Z0700", "10:00 -0130", "10:00 -01:30:00"},
      {"15:04 Z07:00", "10:00 +01:02", "10:00 +01:02:00"},
      {"15:04 Z07", "10:00 -01", "10:00 -01:00:00"},
      {"15:04 Z070000", "10:00 +010203", "10:00 +01:02:03"},
      {"15:04 Z07:00:00", "10:00 Z", "10:00 +00:00:00"},
      {"15:04 -07:00", "10:00 +0530",
       "parsing time \"10:00 +0530\" as \"15:04 -07:00\": cannot parse \"+0530\" as \"-07:00\""},
      {"15:04 -07:00:00", "10:00 +05:30-15",
       "parsing time \"10:00 +05:30-15\" as \"15:04 -07:00:00\": cannot parse \"+05:30-15\" as \"-07:00:00\""},
      {"15:04 -070000", "10:00 +0530",
       "parsing time \"10:00 +0530\" as \"15:04 -070000\": cannot parse \"+0530\" as \"-070000\""},
      {"15:04 -07", "10:00 +5", "parsing time \"10:00 +5\" as \"15:04 -07\": cannot parse \"+5\" as \"-07\""},
      {"15:04 -0700", "10:00 *0530",
       "parsing time \"10:00 *0530\" as \"15:04 -0700\": cannot parse \"*0530\" as \"-0700\""},
      {"15:04 -07:00:00", "10:00 +05:30:61", "parsing time \"10:00 +05:30:61\": time zone offset second out of range"},
  };
  ExpectParses(cases, "15:04 -07:00:00");
}

TEST(Time, ParseLayouts) {
  const LayoutCase cases[] = {
      {"02.01.2006 15:04", "06.02.2024 15:04", "2024-02-06T15:04:00Z"},
      {"Jan _2 2006 3:04:05 PM", "feb  6 2024 3:04:05 PM", "2024-02-06T15:04:05Z"},
      {"January 2, 06 3pm", "March 9, 99 12am", "1999-03-09T00:00:00Z"},
      {"Mon, 02 Jan 2006 15:04:05 -0700", "Tue, 06 Feb 2024 15:04:05 -0500", "2024-02-06T15:04:05-05:00"},
      {"2006-01-02 15:04:05.000", "2024-02-06 15:04:05.250", "2024-02-06T15:04:05.25Z"},
      {"2006-01-02 15:04:05 MST", "2024-02-06 15:04:05 UTC", "2024-02-06T15:04:05Z"},
      {"15:04", "07:45", "0000-01-01T07:45:00Z"},
      {"2006-01-02", "2024-2-06", "parsing time \"2024-2-06\" as \"2006-01-02\": cannot parse \"2-06\" as \"01\""},
      {"15:04", "25:00", "parsing time \"25:00\": hour out of range"},
      {"2006", "x", "parsing time \"x\" as \"2006\": cannot parse \"x\" as \"2006\""},
  };
  ExpectParses(cases, kRFC3339Nano);
  // "GMT" with hours east (+) or west (-) takes offsets up to 14 hours, the
  // widest any zone has; beyond, the digits are not part of the zone.
  const LayoutCase gmt[] = {
      {"15:04 MST", "10:00 GMT+3", "0000-01-01T10:00:00+03:00"},
      {"15:04 MST", "10:00 GMT-14", "0000-01-01T10:00:00-14:00"},
      {"15:04 MST", "10:00 GMT+14", "0000-01-01T10:00:00+14:00"},
      {"15:04 MST", "10:00 GMT", "0000-01-01T10:00:00Z"},
      {"15:04 MST", "10:00 GMT+15", "parsing time \"10:00 GMT+15\": extra text: \"+15\""},
      {"15:04 MST", "10:00 GMT-99", "parsing time \"10:00 GMT-99\": extra text: \"-99\""},
      {"15:04 MST", "10:00 GMT+014", "parsing time \"10:00 GMT+014\": extra text: \"+014\""},
      {"15:04 MST", "10:00 GMT+99999999999", "parsing time \"10:00 GMT+99999999999\": extra text: \"+99999999999\""},
      {"MST 2006", "GMT+99 2024", "parsing time \"GMT+99 2024\" as \"MST 2006\": cannot parse \"+99 2024\" as \" \""},
  };
  ExpectParses(gmt, kRFC3339Nano);
  // An abbreviation with no known offset keeps its name.
  auto est = Parse("15:04 MST", "10:00 EST");
  ASSERT_TRUE(est.ok());
  EXPECT_EQ(est->Format("15:04 MST"), "10:00 EST");
}

TEST(Time, AnInstalledClockReplacesTheRealOneForItsLifetime) {
  const Time start = Time::Date(2024, 1, 1, 0, 0, 0, 0, kUTC);
  {
    clk::Fake clock(start.ToSys());
    clk::ScopedDefault use(clock);
    EXPECT_TRUE(Time::Now().Equal(start));
    clock.Advance(90s);
    EXPECT_EQ(Time::Now().String(), "2024-01-01T00:01:30Z");
    {
      clk::Fake epoch;
      clk::ScopedDefault inner(epoch);
      EXPECT_EQ(Time::Now().Unix(), 0);
    }
    EXPECT_EQ(Time::Now().String(), "2024-01-01T00:01:30Z");
  }
  EXPECT_LT(std::chrono::abs(Time::Now().ToSys() - std::chrono::system_clock::now()), std::chrono::minutes(1));
}

TEST(Time, NowFollowsTheProgramClock) {
  clk::Fake fake(clk::FromUnix(1'700'000'000));
  clk::ScopedDefault use(fake);
  EXPECT_EQ(Time::Now().Unix(), 1'700'000'000);
  fake.Advance(2500ms);
  EXPECT_EQ(Time::Now().String(), "2023-11-14T22:13:22.5Z");
  {
    clk::Fake pinned(clk::FromUnix(5));
    clk::ScopedDefault use_pinned(pinned);
    EXPECT_EQ(Time::Now().Unix(), 5);  // the innermost installed clock wins
  }
  EXPECT_EQ(Time::Now().Unix(), 1'700'000'002);
}

TEST(Time, JsonUsesRFC3339Nano) {
  const Time t = Time::Date(2024, 3, 1, 9, 30, 0, 5'000'000, kEST);
  nlohmann::json j = t;
  EXPECT_EQ(j.dump(), "\"2024-03-01T09:30:00.005-05:00\"");
  EXPECT_TRUE(j.get<Time>().Equal(t));
  EXPECT_TRUE(nlohmann::json(nullptr).get<Time>().IsZero());
  EXPECT_EQ(nlohmann::json(Time()).dump(), "\"0001-01-01T00:00:00Z\"");
  EXPECT_THROW(nlohmann::json("yesterday").get<Time>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json(1700000000).get<Time>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace global
