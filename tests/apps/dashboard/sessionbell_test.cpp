// The session bell's calendar and status computations: the NYSE holiday
// lists against npm nyse-holidays, the NYSE status around openings,
// closings, early closures and holidays, the custom session text and its
// status in the local zone, and the countdown text. ctest runs this program
// also under TZ=Europe/Berlin and TZ=America/Los_Angeles: the NYSE answers
// must not move, the custom ones keep their local wall-clock times.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/dashboard/sessionbell/sessionbell.hpp"
#include "support/run_process.hpp"

namespace {

namespace sb = dashboard::sessionbell;
using global::Time;

global::Location NY() {
  auto l = global::LoadLocation("America/New_York");
  EXPECT_TRUE(l.ok());
  return l.ok() ? *l : global::Location::UTC();
}

Time InNY(int y, int mo, int d, int h, int mi, int s = 0) { return Time::Date(y, mo, d, h, mi, s, 0, NY()); }
Time Local(int y, int mo, int d, int h, int mi, int s = 0) {
  return Time::Date(y, mo, d, h, mi, s, 0, global::Location::Local());
}

std::string DateText(const sb::Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.Year, d.Month, d.Day);
  return buf;
}

std::string FindNode() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    const std::string p = std::string(dir) + "/node";
    if (std::filesystem::exists(p)) return p;
  }
  return "";
}

TEST(SessionBellZone, LocalZoneIsTheOneTZNames) {
  const char* tz = std::getenv("TZ");
  if (tz == nullptr || *tz == '\0') GTEST_SKIP() << "TZ not set; the zoned runs check this";
  EXPECT_EQ(global::Location::Local().Name(), tz);
}

TEST(NYSECalendar, HolidayListsMatchNyseHolidays) {
  const std::string node = FindNode();
  if (node.empty()) GTEST_SKIP() << "node is not installed (scripts/install-deps.sh)";
  const std::string modules = TERMINAL_SOURCE_DIR "/deps/node-nyse/node_modules";
  ASSERT_TRUE(std::filesystem::exists(modules + "/nyse-holidays/package.json"))
      << "npm package nyse-holidays missing under " << modules << "; run scripts/install-deps.sh";
  auto run = testsupport::RunProcess({"/usr/bin/env", "NODE_PATH=" + modules, node,
                                      TERMINAL_SOURCE_DIR "/tests/apps/dashboard/peer/nyse_holidays.js", "2022",
                                      "2040"});
  ASSERT_EQ(run.status, 0) << run.out;
  const auto want = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(want.is_object()) << run.out;
  int years = 0;
  for (int y = 2022; y <= 2040; ++y) {
    std::vector<std::string> got;
    for (const sb::Holiday& h : sb::NYSEYear(y).Holidays) got.push_back(DateText(h.Date));
    EXPECT_EQ(nlohmann::json(got), want[std::to_string(y)]) << "year " << y;
    ++years;
  }
  EXPECT_EQ(years, 19);
}

TEST(NYSECalendar, EarlyClosuresAndSaturdayHolidays) {
  struct Case {
    int year;
    std::vector<std::string> early;
    std::vector<std::string> some_holidays;  // must be in the list
    std::vector<std::string> not_holidays;
  };
  const Case cases[] = {
      // 4 July 2026 is a Saturday: the exchange closes Friday the 3rd,
      // whose early close therefore does not exist.
      {2026, {"2026-11-27", "2026-12-24"}, {"2026-04-03", "2026-06-19", "2026-07-03"}, {"2026-07-04"}},
      // 19 June and 25 December 2027 are Saturdays: Fridays before close;
      // 24 December is a Friday, so no early close.
      {2027, {"2027-11-26"}, {"2027-03-26", "2027-06-18", "2027-07-05", "2027-12-24"}, {"2027-06-19"}},
      // New Year's Day 2022 on a Saturday closes nothing in 2021 or 2022.
      {2022, {"2022-11-25"}, {"2022-06-20", "2022-12-26"}, {"2022-01-01", "2021-12-31"}},
      {2021, {"2021-11-26"}, {"2021-12-24"}, {"2021-06-18"}},  // Juneteenth from 2022 on
      // 3 July 2024 is a Wednesday, 24 December a Tuesday.
      {2024, {"2024-07-03", "2024-11-29", "2024-12-24"}, {"2024-03-29"}, {}},
  };
  for (const Case& tc : cases) {
    const sb::YearCalendar& cal = sb::NYSEYear(tc.year);
    std::vector<std::string> early;
    for (const auto& e : cal.EarlyClosures) {
      early.push_back(DateText(e.Date));
      EXPECT_EQ(e.Hour * 60 + e.Minute, 13 * 60) << tc.year;
    }
    std::sort(early.begin(), early.end());
    EXPECT_EQ(early, tc.early) << tc.year;
    std::vector<std::string> all;
    for (const auto& h : cal.Holidays) all.push_back(DateText(h.Date));
    for (const auto& d : tc.some_holidays) EXPECT_NE(std::find(all.begin(), all.end(), d), all.end()) << d;
    for (const auto& d : tc.not_holidays) EXPECT_EQ(std::find(all.begin(), all.end(), d), all.end()) << d;
  }
  // Easter of the four years the computation is known by.
  const std::pair<int, std::string> goodFridays[] = {
      {2024, "2024-03-29"}, {2025, "2025-04-18"}, {2026, "2026-04-03"}, {2027, "2027-03-26"}};
  for (const auto& [y, d] : goodFridays) {
    bool found = false;
    for (const auto& h : sb::NYSEYear(y).Holidays) found |= h.Name == "Good Friday" && DateText(h.Date) == d;
    EXPECT_TRUE(found) << y;
  }
}

TEST(NYSEStatus, AroundOpeningsClosingsAndHolidays) {
  struct Case {
    const char* name;
    Time now;
    bool open;
    const char* event;
    Time at;
  };
  const Case cases[] = {
      {"before the open", InNY(2026, 3, 10, 9, 29, 59), false, "Opens", InNY(2026, 3, 10, 9, 30)},
      {"at the open", InNY(2026, 3, 10, 9, 30), true, "Closes", InNY(2026, 3, 10, 16, 0)},
      {"midday", InNY(2026, 3, 10, 12, 0), true, "Closes", InNY(2026, 3, 10, 16, 0)},
      {"at the close", InNY(2026, 3, 10, 16, 0), false, "Opens", InNY(2026, 3, 11, 9, 30)},
      {"friday evening", InNY(2026, 3, 6, 18, 0), false, "Opens", InNY(2026, 3, 9, 9, 30)},
      {"saturday", InNY(2026, 3, 7, 12, 0), false, "Opens", InNY(2026, 3, 9, 9, 30)},
      {"after thanksgiving", InNY(2026, 11, 27, 10, 0), true, "Closes", InNY(2026, 11, 27, 13, 0)},
      {"christmas eve before one", InNY(2026, 12, 24, 12, 59), true, "Closes", InNY(2026, 12, 24, 13, 0)},
      {"christmas eve at one", InNY(2026, 12, 24, 13, 0), false, "Opens", InNY(2026, 12, 28, 9, 30)},
      {"good friday", InNY(2026, 4, 3, 11, 0), false, "Opens", InNY(2026, 4, 6, 9, 30)},
      {"before a saturday fourth", InNY(2026, 7, 2, 16, 30), false, "Opens", InNY(2026, 7, 6, 9, 30)},
      {"friday third closed", InNY(2026, 7, 3, 10, 0), false, "Opens", InNY(2026, 7, 6, 9, 30)},
      {"monday fifth observed", InNY(2027, 7, 2, 16, 30), false, "Opens", InNY(2027, 7, 6, 9, 30)},
      {"friday before a saturday juneteenth", InNY(2027, 6, 18, 10, 0), false, "Opens", InNY(2027, 6, 21, 9, 30)},
      {"friday before a saturday christmas", InNY(2027, 12, 24, 10, 0), false, "Opens", InNY(2027, 12, 27, 9, 30)},
      {"juneteenth on a sunday", InNY(2022, 6, 17, 17, 0), false, "Opens", InNY(2022, 6, 21, 9, 30)},
      {"2020 juneteenth trades", InNY(2020, 6, 19, 10, 0), true, "Closes", InNY(2020, 6, 19, 16, 0)},
      {"new year after 2025", InNY(2025, 12, 31, 16, 0), false, "Opens", InNY(2026, 1, 2, 9, 30)},
      {"new year after 2026", InNY(2026, 12, 31, 16, 30), false, "Opens", InNY(2027, 1, 4, 9, 30)},
      {"saturday new year 2022", InNY(2021, 12, 31, 10, 0), true, "Closes", InNY(2021, 12, 31, 16, 0)},
  };
  for (const Case& tc : cases) {
    auto st = sb::GetNYSEStatusAndCountdown(tc.now.UTC());
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(st->IsOpen, tc.open) << tc.name;
    EXPECT_EQ(st->NextEvent, tc.event) << tc.name;
    EXPECT_TRUE(st->NextEventTime.Equal(tc.at)) << tc.name << ": " << st->NextEventTime << " want " << tc.at;
    EXPECT_EQ(st->NextEventTime.Loc().Name(), "America/New_York") << tc.name;
  }
  // New York's own offsets, either side of its change of clocks.
  auto winter = sb::GetNYSEStatusAndCountdown(InNY(2026, 3, 6, 8, 0));
  auto summer = sb::GetNYSEStatusAndCountdown(InNY(2026, 3, 9, 8, 0));
  ASSERT_TRUE(winter.ok() && summer.ok());
  EXPECT_EQ(winter->NextEventTime.UTC().String(), "2026-03-06T14:30:00Z");
  EXPECT_EQ(summer->NextEventTime.UTC().String(), "2026-03-09T13:30:00Z");
}

TEST(CustomSession, TimeTextsAndEntries) {
  struct TimeCase {
    const char* text;
    std::optional<sb::CustomTime> want;
  };
  const TimeCase times[] = {
      {"9:30am", sb::CustomTime{9, 30}}, {"09:30", sb::CustomTime{9, 30}}, {" 9:30 AM ", sb::CustomTime{9, 30}},
      {"4pm", sb::CustomTime{16, 0}},    {"16", sb::CustomTime{16, 0}},    {"12am", sb::CustomTime{0, 0}},
      {"12pm", sb::CustomTime{12, 0}},   {"12:45am", sb::CustomTime{0, 45}}, {"+9", sb::CustomTime{9, 0}},
      {"13pm", std::nullopt},            {"24", std::nullopt},             {"-1", std::nullopt},
      {"9:60", std::nullopt},            {"9:30:00", std::nullopt},        {"nine", std::nullopt},
      {"", std::nullopt},                {"9 30", std::nullopt},           {"9:-5", std::nullopt},
  };
  for (const TimeCase& tc : times) EXPECT_EQ(sb::ParseTimeString(tc.text), tc.want) << '"' << tc.text << '"';

  struct EntryCase {
    const char* text;
    std::optional<sb::ParsedSession> want;
  };
  const EntryCase entries[] = {
      {"Mon, 9:30am - 4pm", sb::ParsedSession{1, {9, 30}, {16, 0}}},
      {"monday,09:30-16:00", sb::ParsedSession{1, {9, 30}, {16, 0}}},
      {"  SAT , 12am - 12pm ", sb::ParsedSession{6, {0, 0}, {12, 0}}},
      {"Tue, 22:00 - 02:00", sb::ParsedSession{2, {22, 0}, {2, 0}}},
      {"sunday, 9 - 17", sb::ParsedSession{0, {9, 0}, {17, 0}}},
      {"Mon 9:30-16:00", std::nullopt},
      {"Fri, 13pm - 2pm", std::nullopt},
      {"Funday, 9 - 17", std::nullopt},
      {"Mon, 9", std::nullopt},
      {"Mon, - 17", std::nullopt},
  };
  for (const EntryCase& tc : entries) EXPECT_EQ(sb::ParseSessionEntry(tc.text), tc.want) << '"' << tc.text << '"';
}

TEST(CustomSession, StatusInTheLocalZone) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    Time now;
    bool open;
    Time at;  // zero: none
  };
  // 2026-03-02 is a Monday. Berlin changes its clocks on 2026-03-29, Los
  // Angeles on 2026-03-08: a week crossing either keeps the wall clock.
  const Case cases[] = {
      {"before the open", {"Mon, 9:30am - 4pm"}, Local(2026, 3, 2, 9, 29, 59), false, Local(2026, 3, 2, 9, 30)},
      {"at the open", {"Mon, 9:30am - 4pm"}, Local(2026, 3, 2, 9, 30), true, Local(2026, 3, 2, 16, 0)},
      {"at the close", {"monday,09:30-16:00"}, Local(2026, 3, 2, 16, 0), false, Local(2026, 3, 9, 9, 30)},
      {"second entry of a day never counts", {"mon, 9-12", "mon, 13-17"}, Local(2026, 3, 2, 12, 30), false,
       Local(2026, 3, 9, 9, 0)},
      {"later weekday", {"junk", "Wed, 10 - 11", "Fri, 8 - 9"}, Local(2026, 3, 2, 12, 0), false,
       Local(2026, 3, 4, 10, 0)},
      {"midnight to noon", {"Sat, 12am - 12pm"}, Local(2026, 3, 7, 11, 59), true, Local(2026, 3, 7, 12, 0)},
      {"past midnight is never open", {"Tue, 22:00 - 02:00"}, Local(2026, 3, 3, 23, 0), false,
       Local(2026, 3, 10, 22, 0)},
      {"before a past-midnight open", {"Tue, 22:00 - 02:00"}, Local(2026, 3, 3, 21, 0), false,
       Local(2026, 3, 3, 22, 0)},
      {"across the Berlin change", {"Mon, 9 - 17"}, Local(2026, 3, 28, 12, 0), false, Local(2026, 3, 30, 9, 0)},
      {"across the Los Angeles change", {"Mon, 9 - 17"}, Local(2026, 3, 7, 12, 0), false,
       Local(2026, 3, 9, 9, 0)},
      {"none valid", {"Mon 9:30-16:00", "Fri, 13pm - 2pm"}, Local(2026, 3, 2, 10, 0), false, Time()},
      {"empty", {}, Local(2026, 3, 2, 10, 0), false, Time()},
  };
  for (const Case& tc : cases) {
    const sb::SessionStatus st = sb::GetCustomSessionStatusAndCountdown(tc.now.UTC(), tc.entries);
    EXPECT_EQ(st.IsOpen, tc.open) << tc.name;
    EXPECT_EQ(st.NextEvent, tc.open ? "Closes" : "Opens") << tc.name;
    EXPECT_TRUE(st.NextEventTime.Equal(tc.at)) << tc.name << ": " << st.NextEventTime << " want " << tc.at;
    if (!tc.at.IsZero()) {
      const Time wall = st.NextEventTime.In(global::Location::Local());
      EXPECT_EQ(wall.Hour() * 60 + wall.Minute(), tc.at.Hour() * 60 + tc.at.Minute()) << tc.name;
    }
  }
}

TEST(SessionBellCountdown, Texts) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
    std::int64_t days, hours, minutes;
  };
  const Case cases[] = {
      {hours(63) + minutes(30), "2 days, 15 hours and 30 minutes", 2, 15, 30},
      {hours(24), "1 days, 00 hours and 00 minutes", 1, 0, 0},
      {minutes(15), "00 hours and 15 minutes", 0, 0, 15},
      {minutes(15) + seconds(59), "00 hours and 15 minutes", 0, 0, 15},
      {hours(23) + minutes(59), "23 hours and 59 minutes", 0, 23, 59},
      {std::chrono::nanoseconds(0), "00 hours and 00 minutes", 0, 0, 0},
  };
  for (const Case& tc : cases) {
    const sb::Countdown c = sb::CountdownOf(tc.d);
    EXPECT_EQ(c.Text, tc.text);
    EXPECT_EQ(c.Days, tc.days) << tc.text;
    EXPECT_EQ(c.Hours, tc.hours) << tc.text;
    EXPECT_EQ(c.Minutes, tc.minutes) << tc.text;
  }
}

}  // namespace
