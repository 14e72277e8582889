// Range windows: the schedule's edge cases as a table, and every minute of
// 2024 for each range type against an oracle written with Python's datetime
// and calendar (oracle/windows.py).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "global/format.hpp"
#include "zelk5/yqv/strat/rangeprovider/rangeprovider.hpp"

namespace zelk5::yqv::strat::rangeprovider {
namespace {

using ::global::Time;

Time At(int y, int mo, int d, int h, int mi) { return Time::Date(y, mo, d, h, mi, 0, 0, ::global::Location::UTC()); }

std::string Span(const RangePtr& r) {
  if (r == nullptr) return "-";
  return r->StartTime.Format("2006-01-02 15:04") + "/" + r->EndTime.Format("2006-01-02 15:04");
}

struct Case {
  const char* what;
  ProviderPtr provider;
  Time at;
  const char* active;
  const char* next;
};

TEST(RangeProviders, EdgeCases) {
  auto mon_fri = NewWeekdayProvider("Monday", "Friday", "09:00", "17:00");
  auto weekend = NewWeekdayProvider("friday", "MONDAY", "22:00", "02:00");
  auto sunday = NewWeekdayProvider("Sunday", "Sunday", "20:00", "23:00");
  auto day31 = NewMonthlyProvider(31, "09:00", "17:00");
  auto day1 = NewMonthlyProvider(1, "09:00", "17:00");
  auto night = NewMonthlyProvider(15, "22:00", "02:00");
  auto mwf = NewMultiWeekdayProvider({"Friday", "Monday", "Wednesday"}, "08:00", "10:00");
  auto daily = NewMultiWeekdayProvider({"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"},
                                       "01:00", "01:30");
  auto odd = NewWeekdayProvider("Someday", "Someday", "9", "10:30");
  // 2024-05-15 is a Wednesday.
  const std::vector<Case> cases = {
      {"weekday mid-window", mon_fri, At(2024, 5, 15, 12, 0), "2024-05-06 09:00/2024-05-10 17:00",
       "2024-05-13 09:00/2024-05-17 17:00"},
      {"weekday Saturday", mon_fri, At(2024, 5, 18, 12, 0), "2024-05-13 09:00/2024-05-17 17:00", "-"},
      {"weekday before start", mon_fri, At(2024, 5, 13, 8, 0), "2024-05-06 09:00/2024-05-10 17:00", "-"},
      {"weekday at the end", mon_fri, At(2024, 5, 17, 17, 0), "2024-05-13 09:00/2024-05-17 17:00", "-"},
      {"weekday a minute before the end", mon_fri, At(2024, 5, 17, 16, 59), "2024-05-06 09:00/2024-05-10 17:00",
       "2024-05-13 09:00/2024-05-17 17:00"},
      {"weekend window on Saturday", weekend, At(2024, 5, 18, 12, 0), "2024-05-10 22:00/2024-05-13 02:00",
       "2024-05-17 22:00/2024-05-20 02:00"},
      {"weekend window on Monday 01:00", weekend, At(2024, 5, 20, 1, 0), "2024-05-10 22:00/2024-05-13 02:00",
       "2024-05-17 22:00/2024-05-20 02:00"},
      {"weekend window on Monday 02:00", weekend, At(2024, 5, 20, 2, 0), "2024-05-17 22:00/2024-05-20 02:00", "-"},
      {"weekend window on Wednesday", weekend, At(2024, 5, 15, 12, 0), "2024-05-10 22:00/2024-05-13 02:00", "-"},
      {"Sunday belongs to the week before", sunday, At(2024, 5, 19, 21, 0), "2024-05-12 20:00/2024-05-12 23:00",
       "2024-05-19 20:00/2024-05-19 23:00"},
      {"Sunday window on Monday", sunday, At(2024, 5, 20, 0, 0), "2024-05-19 20:00/2024-05-19 23:00", "-"},
      {"day 31 on 10 May", day31, At(2024, 5, 10, 0, 0), "-", "-"},
      {"day 31 on 10 April", day31, At(2024, 4, 10, 0, 0), "2024-03-31 09:00/2024-03-31 17:00", "-"},
      {"day 31 in March, forming", day31, At(2024, 3, 31, 9, 0), "-", "2024-03-31 09:00/2024-03-31 17:00"},
      {"day 1 on 1 January at noon", day1, At(2024, 1, 1, 12, 0), "2023-12-01 09:00/2023-12-01 17:00",
       "2024-01-01 09:00/2024-01-01 17:00"},
      {"overnight monthly window past midnight", night, At(2024, 6, 16, 1, 0), "2024-05-15 22:00/2024-05-16 02:00",
       "2024-06-15 22:00/2024-06-16 02:00"},
      {"multi on Wednesday 09:00", mwf, At(2024, 5, 15, 9, 0), "2024-05-13 08:00/2024-05-13 10:00",
       "2024-05-15 08:00/2024-05-15 10:00"},
      // Sunday's window comes last in its week: on a Monday the day's own
      // window is the last finished one.
      {"every day, on Monday after the window", daily, At(2024, 5, 20, 3, 0), "2024-05-20 01:00/2024-05-20 01:30",
       "-"},
      {"every day, on Sunday after the window", daily, At(2024, 5, 19, 3, 0), "2024-05-19 01:00/2024-05-19 01:30",
       "-"},
      {"multi on Tuesday", mwf, At(2024, 5, 14, 12, 0), "2024-05-13 08:00/2024-05-13 10:00", "-"},
      {"multi on Monday 07:00", mwf, At(2024, 5, 13, 7, 0), "2024-05-10 08:00/2024-05-10 10:00", "-"},
      {"unknown day is Monday, hour alone is on the hour", odd, At(2024, 5, 13, 9, 0), "2024-05-06 09:00/2024-05-06 10:30",
       "2024-05-13 09:00/2024-05-13 10:30"},
  };
  for (const auto& c : cases) {
    auto w = c.provider->GetWindows(c.at);
    EXPECT_EQ(Span(w.ActiveWindow), c.active) << c.what;
    EXPECT_EQ(Span(w.NextWindow), c.next) << c.what;
    if (w.ActiveWindow) EXPECT_TRUE(IsNaN(w.ActiveWindow->Top)) << c.what;
    if (w.ActiveWindow) EXPECT_EQ(w.ActiveWindow->Status, "incomplete") << c.what;
  }
}

TEST(RangeProviders, ConstructionAndValidation) {
  struct Bad {
    const char* type;
    int day;
    std::vector<std::string> days;
    double top, bottom;
    const char* want;
  };
  const std::vector<Bad> bad = {
      {"monthly", 0, {}, 0, 0, "dayOfMonth must be between 1 and 31, got 0"},
      {"monthly", 32, {}, 0, 0, "dayOfMonth must be between 1 and 31, got 32"},
      {"multi_weekday", 0, {}, 0, 0, "multi_weekday provider requires at least one selected day"},
      {"custom", 0, {}, 100, 100, "custom range top (100.000000) must be greater than bottom (100.000000)"},
      {"Weekday", 0, {}, 0, 0, "unknown range type: Weekday"},
  };
  for (const auto& b : bad) {
    auto p = NewProvider(b.type, "", "", "", "", b.day, b.days, b.top, b.bottom);
    ASSERT_FALSE(p.ok()) << b.type;
    EXPECT_EQ(p.error().Text(), b.want);
  }
  struct Good {
    const char* type;
    bool is_static;
    int depth_hours;
  };
  for (const Good& g : {Good{"weekday", false, 346}, Good{"monthly", false, 1498}, Good{"multi_weekday", false, 346},
                        Good{"custom", true, 0}}) {
    auto p = NewProvider(g.type, "Monday", "Friday", "09:00", "17:00", 3, {"Monday"}, 2.5, 0.1);
    ASSERT_TRUE(p.ok()) << g.type << p.error().Text();
    EXPECT_EQ((*p)->Type(), g.type);
    EXPECT_EQ((*p)->IsStatic(), g.is_static);
    EXPECT_EQ((*p)->HistoryDepth().count(), g.depth_hours);
  }
  auto custom = *NewProvider("custom", "", "", "", "", 0, {}, 2.5, 0.1);
  auto w = custom->GetWindows(At(1990, 1, 1, 0, 0));
  EXPECT_EQ(Span(w.ActiveWindow), "2000-01-01 00:00/2099-12-31 23:59");
  EXPECT_EQ(w.ActiveWindow->EndTime.Second(), 59);
  EXPECT_EQ(w.ActiveWindow->Status, "active");
  EXPECT_EQ(num::Print(w.ActiveWindow->Top), "2.5");
  EXPECT_EQ(num::Print(w.ActiveWindow->Bottom), "0.1");
  EXPECT_EQ(w.NextWindow, nullptr);
}

TEST(RangeProviders, RangeOperations) {
  RangePtr none;
  EXPECT_FALSE(IsValid(none));
  EXPECT_FALSE(IsForming(none, At(2024, 1, 1, 0, 0)));
  EXPECT_FALSE(IsFuture(none, At(2024, 1, 1, 0, 0)));
  UpdateBoundaries(none, num::One(), num::Zero());

  auto r = std::make_shared<Range>();
  r->StartTime = At(2024, 1, 1, 9, 0);
  r->EndTime = At(2024, 1, 1, 10, 0);
  EXPECT_TRUE(IsFuture(r, At(2024, 1, 1, 8, 59)));
  EXPECT_TRUE(IsForming(r, At(2024, 1, 1, 9, 0)));
  EXPECT_FALSE(IsForming(r, At(2024, 1, 1, 10, 0)));
  EXPECT_FALSE(IsValid(r));
  UpdateBoundaries(r, num::FromString("105"), num::FromString("101"));
  UpdateBoundaries(r, num::FromString("104"), num::FromString("99.5"));
  UpdateBoundaries(r, num::FromString("106"), num::FromString("100"));
  EXPECT_TRUE(IsValid(r));
  EXPECT_EQ(num::Print(r->Top), "106");
  EXPECT_EQ(num::Print(r->Bottom), "99.5");

  EXPECT_EQ(ParseClock("09:30"), std::make_pair(9, 30));
  EXPECT_EQ(ParseClock("9"), std::make_pair(9, 0));
  EXPECT_EQ(ParseClock(""), std::make_pair(0, 0));
  EXPECT_EQ(ParseClock("x:10"), std::make_pair(0, 0));
  EXPECT_EQ(ParseClock("25:xx"), std::make_pair(25, 0));
  EXPECT_EQ(ParseDay("SATURDAY"), 6);
  EXPECT_EQ(ParseDay("sun"), 1);
  EXPECT_EQ(Span(NewWeekdayProvider("Monday", "Monday", "24:00", "25:00")->GetWindows(At(2024, 5, 14, 0, 30)).NextWindow),
            "2024-05-14 00:00/2024-05-14 01:00");
}

// Every minute of 2024 against the Python oracle: the transitions of the
// pair (active, forming) must agree, minute by minute.
TEST(RangeProviders, EveryMinuteOf2024MatchesPythonDatetime) {
  struct Config {
    const char* name;
    ProviderPtr provider;
  };
  const std::vector<Config> configs = {
      {"weekday_mon_fri", NewWeekdayProvider("Monday", "Friday", "09:00", "17:00")},
      {"weekday_weekend_wrap", NewWeekdayProvider("Friday", "Monday", "22:00", "02:00")},
      {"weekday_sunday", NewWeekdayProvider("Sunday", "Sunday", "20:00", "23:00")},
      {"weekday_night_wrap", NewWeekdayProvider("Tuesday", "Tuesday", "22:00", "02:00")},
      {"monthly_31", NewMonthlyProvider(31, "09:00", "17:00")},
      {"monthly_29", NewMonthlyProvider(29, "00:00", "23:59")},
      {"monthly_1_wrap", NewMonthlyProvider(1, "22:00", "02:00")},
      {"multi_mon_wed_fri", NewMultiWeekdayProvider({"Monday", "Wednesday", "Friday"}, "08:00", "10:00")},
      {"multi_sunday_wrap", NewMultiWeekdayProvider({"Sunday"}, "22:00", "02:00")},
      {"multi_repeat", NewMultiWeekdayProvider({"friday", "Tuesday", "friday"}, "00:00", "12:30")},
  };
  auto fmt = [](const RangePtr& r) {
    return r == nullptr ? std::string("- -")
                        : ::global::Sprintf("%d %d", r->StartTime.Unix(), r->EndTime.Unix());
  };
  std::ostringstream mine;
  const std::int64_t start = At(2024, 1, 1, 0, 0).Unix();
  const std::int64_t end = At(2025, 1, 1, 0, 0).Unix();
  for (const auto& c : configs) {
    std::string last;
    // The engine keeps an answer until the moment it names; every minute
    // before that must give the same bounds.
    WindowSpans kept;
    int kept_wrong = 0;
    for (std::int64_t t = start; t < end; t += 60) {
      WindowSpans fresh = c.provider->Spans(Time::FromUnix(t));
      EXPECT_GT(fresh.until, t) << c.name << " at " << t;
      if (t < kept.until) {
        if (fresh.active != kept.active || fresh.next != kept.next) ++kept_wrong;
      } else {
        kept = fresh;
      }
      auto w = c.provider->GetWindows(Time::FromUnix(t));
      std::string pair = fmt(w.ActiveWindow) + " " + fmt(w.NextWindow);
      if (pair != last) {
        mine << c.name << " " << t / 60 << " " << pair << "\n";
        last = pair;
      }
    }
    EXPECT_EQ(kept_wrong, 0) << c.name << ": minutes whose kept answer differs from a fresh one";
  }
  std::string cmd = std::string("python3 ") + YQV_ORACLE_DIR + "/windows.py";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string oracle;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) oracle.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << "the oracle failed";
  ASSERT_GT(oracle.size(), 1000U);
  std::istringstream a(mine.str()), b(oracle);
  std::string la, lb;
  int line = 0;
  while (true) {
    bool ha = static_cast<bool>(std::getline(a, la));
    bool hb = static_cast<bool>(std::getline(b, lb));
    ++line;
    if (!ha || !hb) {
      EXPECT_EQ(ha, hb) << "one side ends early at line " << line;
      break;
    }
    ASSERT_EQ(la, lb) << "first difference at line " << line;
  }
}

}  // namespace
}  // namespace zelk5::yqv::strat::rangeprovider
