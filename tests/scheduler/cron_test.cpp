// Cron patterns against Debian's croniter, our own cases, refused patterns
// and the duration text round trip.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "global/format.hpp"
#include "scheduler/cron.hpp"

namespace {

using global::Time;
using scheduler::ParseCron;
using scheduler::ParseDuration;

const std::string kTable = TERMINAL_SOURCE_DIR "/tests/scheduler/testdata/croniter_table.txt";
const std::string kScript = TERMINAL_SOURCE_DIR "/tests/scheduler/testdata/croniter_table.py";

std::vector<std::string> SplitOn(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string part;
  while (std::getline(in, part, sep)) out.push_back(part);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// "2026-03-29T01:00:00Z" for messages.
std::string Show(std::int64_t unix) { return Time::FromUnix(unix).String(); }

TEST(CronTable, NextOccurrencesMatchCroniterInUTCAndAcrossBerlinDaylightSaving) {
  const std::string text = ReadAll(kTable);
  ASSERT_FALSE(text.empty()) << kTable;
  int cases = 0;
  for (const std::string& line : SplitOn(text, '\n')) {
    if (line.empty()) continue;
    auto cols = SplitOn(line, '|');
    ASSERT_EQ(cols.size(), 4u) << line;
    const std::string pattern = cols[0] == "UTC" ? cols[1] : "TZ=" + cols[0] + " " + cols[1];
    SCOPED_TRACE(pattern + " from " + Show(std::stoll(cols[2])));
    auto s = ParseCron(pattern);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    Time t = Time::FromUnix(std::stoll(cols[2]));
    for (const std::string& want : SplitOn(cols[3], ',')) {
      auto next = s->Next(t);
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(Show(next->Unix()), Show(std::stoll(want)));
      t = *next;
    }
    ++cases;
  }
  EXPECT_GE(cases, 20);
}

// The stored table is what croniter says: regenerated here when Debian's
// module is installed (scripts/install-deps.sh).
TEST(CronTable, StoredTableIsCroniterOutput) {
  FILE* probe = ::popen("/usr/bin/python3 -c 'import croniter' 2>/dev/null", "r");
  const bool have = probe != nullptr && ::pclose(probe) == 0;
  if (!have) GTEST_SKIP() << "python3-croniter is not installed";
  FILE* p = ::popen(("/usr/bin/python3 " + kScript).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, ReadAll(kTable));
}

TEST(Cron, OwnCases) {
  struct Case {
    const char* pattern;
    Time start;
    std::vector<Time> want;
  };
  auto at = [](int y, int mo, int d, int h, int mi, int s) {
    return Time::Date(y, mo, d, h, mi, s, 0, global::Location::UTC());
  };
  const Case cases[] = {
      // Second 0 of minute 0 of every hour.
      {"0 * * * *", at(2026, 5, 1, 10, 0, 0), {at(2026, 5, 1, 11, 0, 0), at(2026, 5, 1, 12, 0, 0)}},
      // A leading seconds field of 30: second 30 of minute 0.
      {"30 0 * * * *", at(2026, 5, 1, 10, 0, 30), {at(2026, 5, 1, 11, 0, 30), at(2026, 5, 1, 12, 0, 30)}},
      // An hour step of 30 only meets hour 0: once a day.
      {"0 */30 * * *", at(2026, 5, 1, 0, 0, 0), {at(2026, 5, 2, 0, 0, 0), at(2026, 5, 3, 0, 0, 0)}},
      // Every 10 seconds.
      {"*/10 * * * * *", at(2026, 5, 1, 0, 0, 55), {at(2026, 5, 1, 0, 1, 0), at(2026, 5, 1, 0, 1, 10)}},
      // A fixed delay from the moment asked, whole seconds.
      {"@every 90s", Time::FromUnix(1'000, 250'000'000), {Time::FromUnix(1'090), Time::FromUnix(1'180)}},
      {"@hourly", at(2026, 5, 1, 10, 59, 59), {at(2026, 5, 1, 11, 0, 0), at(2026, 5, 1, 12, 0, 0)}},
      {"@weekly", at(2026, 5, 1, 0, 0, 0), {at(2026, 5, 3, 0, 0, 0), at(2026, 5, 10, 0, 0, 0)}},
      {"@monthly", at(2026, 5, 1, 0, 0, 0), {at(2026, 6, 1, 0, 0, 0), at(2026, 7, 1, 0, 0, 0)}},
      {"@yearly", at(2026, 5, 1, 0, 0, 0), {at(2027, 1, 1, 0, 0, 0), at(2028, 1, 1, 0, 0, 0)}},
      // "?" is "*".
      {"0 0 ? * MON", at(2026, 5, 1, 0, 0, 0), {at(2026, 5, 4, 0, 0, 0), at(2026, 5, 11, 0, 0, 0)}},
      // The wall time inside the spring-forward gap does not occur: Berlin's
      // 02:30 is skipped on 29 March and comes back the next day (00:30Z).
      {"TZ=Europe/Berlin 30 2 * * *", at(2026, 3, 28, 12, 0, 0), {at(2026, 3, 30, 0, 30, 0), at(2026, 3, 31, 0, 30, 0)}},
      // The repeated hour of 25 October runs twice, once per instant.
      {"CRON_TZ=Europe/Berlin 30 2 * * *", at(2026, 10, 24, 12, 0, 0),
       {at(2026, 10, 25, 0, 30, 0), at(2026, 10, 25, 1, 30, 0), at(2026, 10, 26, 1, 30, 0)}},
      {"TZ=America/New_York 0 9 * * *", at(2026, 3, 7, 0, 0, 0), {at(2026, 3, 7, 14, 0, 0), at(2026, 3, 8, 13, 0, 0)}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pattern);
    auto s = ParseCron(tc.pattern);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    Time t = tc.start;
    for (const Time& want : tc.want) {
      auto next = s->Next(t);
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->String(), want.String());
      t = *next;
    }
  }
}

// Next against a plain scan second by second over a few days, in UTC and
// across both of Berlin's changes: the scan is the definition.
TEST(Cron, NextEqualsTheFirstMatchOfAScan) {
  const char* patterns[] = {
      "*/7 * * * *",       "5,35 */2 * * *",       "0 0 13 * 5",          "15 2 * * *",
      "*/20 30 1-3 * * *", "0 0 * * 0",            "59 1-3 25-31 3,10 *", "*/45 */5 * * *",
  };
  const std::int64_t starts[] = {1774658000, 1792800000};  // 2026-03-28 and 2026-10-24, UTC
  for (const char* zone : {"", "TZ=Europe/Berlin "}) {
    for (const char* p : patterns) {
      const std::string pattern = std::string(zone) + p;
      SCOPED_TRACE(pattern);
      auto s = ParseCron(pattern);
      ASSERT_TRUE(s.ok()) << s.error().Text();
      for (std::int64_t start : starts) {
        Time t = Time::FromUnix(start);
        for (int found = 0; found < 6;) {
          auto next = s->Next(t);
          ASSERT_TRUE(next.has_value());
          // The scan: every whole second after t up to the claimed one.
          std::int64_t first = -1;
          for (std::int64_t u = t.Unix() + 1; u <= next->Unix(); ++u) {
            if (s->Matches(Time::FromUnix(u))) {
              first = u;
              break;
            }
          }
          ASSERT_EQ(Show(first), Show(next->Unix())) << "after " << Show(t.Unix());
          t = *next;
          ++found;
        }
      }
    }
  }
}

TEST(Cron, RefusedPatterns) {
  struct Case {
    const char* pattern;
    const char* want;  // part of the error text
  };
  const Case cases[] = {
      {"0 0 30 2 *", "pattern has no next occurrence"},
      {"0 0 31 4,6,9,11 *", "pattern has no next occurrence"},
      {"", "empty cron pattern"},
      {"* * * *", "expected 5 or 6 fields, found 4"},
      {"* * * * * * *", "expected 5 or 6 fields, found 7"},
      {"60 * * * *", "end of range (60) above maximum (59)"},
      {"* 24 * * *", "end of range (24) above maximum (23)"},
      {"* * 0 * *", "beginning of range (0) below minimum (1)"},
      {"* * * 13 *", "end of range (13) above maximum (12)"},
      {"* * * * 8", "end of range (8) above maximum (7)"},
      {"5-1 * * * *", "beginning of range (5) beyond end of range (1)"},
      {"*/0 * * * *", "step of range should be a positive number"},
      {"1-2-3 * * * *", "too many hyphens"},
      {"*/2/3 * * * *", "too many slashes"},
      {"x * * * *", "failed to parse int from x"},
      {"* * * FOO *", "failed to parse int from FOO"},
      {"99999999999 * * * *", "failed to parse int"},
      {"@every 0s", "not positive"},
      {"@every -5m", "not positive"},
      {"@every 5x", "unknown unit"},
      {"@every 3000000h", "out of range"},
      {"@fortnightly", "unrecognized descriptor"},
      {"TZ=Mars/Olympus 0 * * * *", "unknown time zone"},
      // Zone names never reach the file system as paths.
      {"TZ=../../../etc/passwd 0 * * * *", "bad location"},
      {"TZ=/etc/localtime 0 * * * *", "bad location"},
      {"TZ=Europe/../Europe/Berlin 0 * * * *", "bad location"},
      {"CRON_TZ=Local 0 * * * *", "bad location"},
      {"TZ=Europe/Berlin", "empty cron pattern"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pattern);
    auto s = ParseCron(tc.pattern);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Text().find(tc.want), std::string::npos) << s.error().Text();
  }
}

TEST(Duration, TextRoundTrip) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {seconds(90), "1m30s"},  {hours(1), "1h0m0s"},         {minutes(5), "5m0s"},
      {seconds(30), "30s"},    {milliseconds(250), "250ms"}, {microseconds(1500), "1.5ms"},
      {nanoseconds(12), "12ns"}, {hours(26) + seconds(1), "26h0m1s"}, {microseconds(850), "850µs"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(global::FormatDuration(tc.d), tc.text);
    auto back = ParseDuration(tc.text);
    ASSERT_TRUE(back.ok()) << back.error().Text();
    EXPECT_EQ(back->count(), tc.d.count());
  }
}

TEST(Duration, ParsesTheUnitsAndRefusesMalformedOrOverflowingTexts) {
  using namespace std::chrono;
  struct Good {
    const char* text;
    nanoseconds want;
  };
  const Good good[] = {
      {"0", nanoseconds(0)},        {"1.5h", minutes(90)},  {"2h45m", minutes(165)}, {"1us", microseconds(1)},
      {"1\xCE\xBCs", microseconds(1)}, {"-1m", -minutes(1)},  {"+3s", seconds(3)},     {".5s", milliseconds(500)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
  };
  for (const auto& tc : good) {
    SCOPED_TRACE(tc.text);
    auto d = ParseDuration(tc.text);
    ASSERT_TRUE(d.ok()) << d.error().Text();
    EXPECT_EQ(d->count(), tc.want.count());
  }
  for (const char* bad : {"", "1", "h", "1x", "1h30", ".s", "--1s", "1.h2", "9223372036854775808ns",
                          "2562048h", "99999999999999999999s", "1h 30m"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDuration(bad).ok());
  }
}

}  // namespace
