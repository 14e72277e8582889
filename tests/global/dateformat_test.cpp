#include "global/dateformat.hpp"

#include <gtest/gtest.h>

#include "global/time.hpp"

namespace global {
namespace {

TEST(HumanDateFormatToLayout, PatternsAndNames) {
  // Tuesday 2024-02-06 15:04:05 five hours west of UTC.
  const Time t = Time::Date(2024, 2, 6, 15, 4, 5, 0, FixedZone("EST", -5 * 3600));
  const Time morning = Time::Date(2024, 7, 1, 9, 3, 7, 0, Location::UTC());
  struct Case {
    const char* pattern;
    std::string layout;
    Time at;
    std::string printed;
  };
  const Case cases[] = {
      {"ISO", kRFC3339, t, "2024-02-06T15:04:05-05:00"},
      {"iso8601", kRFC3339, morning, "2024-07-01T09:03:07Z"},
      {"RFC3339", kRFC3339, t, "2024-02-06T15:04:05-05:00"},
      {"DateTime", "2006-01-02 15:04:05", t, "2024-02-06 15:04:05"},
      {"time", "15:04:05", morning, "09:03:07"},
      {"short", "2006-01-02", morning, "2024-07-01"},
      {"DD.MM.YYYY HH:mm", "02.01.2006 15:04", t, "06.02.2024 15:04"},
      {"dddd", "Monday", t, "Tuesday"},
      {"ddd, D MMM YY", "Mon, 2 Jan 06", t, "Tue, 6 Feb 24"},
      {"MMMM d, YYYY", "January 2, 2006", morning, "July 1, 2024"},
      {"M/D h:m:s ap", "1/2 3:4:5 pm", morning, "7/1 9:3:7 am"},
      {"hh:mm AMPM", "03:04 PM", t, "03:04 PM"},
      {"H:mm ampm Z", "15:04 pm Z07:00", morning, "09:03 am Z"},
      {"YYYY-MM-DDTHH:mm:ssz", "2006-01-02T15:04:05Z07:00", t, "2024-02-06T15:04:05-05:00"},
      {"[week] YYYY", "[week] 2006", t, "[week] 2024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::string layout = HumanDateFormatToLayout(c.pattern);
    EXPECT_EQ(layout, c.layout);
    EXPECT_EQ(c.at.Format(layout), c.printed);
  }
}

}  // namespace
}  // namespace global
