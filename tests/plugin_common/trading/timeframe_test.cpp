#include "plugin_common/trading/timeframe.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "global/time.hpp"

namespace {

namespace trading = plugin_common::trading;
using global::Time;
using trading::Timeframe;
using trading::TimeframeFromString;
using trading::Unit;

Time At(const std::string& rfc3339) {
  auto t = global::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : Time();
}

Timeframe Parsed(const std::string& text) {
  auto tf = TimeframeFromString(text);
  EXPECT_TRUE(tf.ok()) << text << ": " << (tf.ok() ? "" : tf.error().Text());
  return tf.ok() ? *tf : Timeframe();
}

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string cell;
  while (std::getline(in, cell, '\t')) out.push_back(cell);
  return out;
}

// The table that make_alignment.py computes with Python's zoneinfo: opens,
// next opens, closes and valid opens of 15m, 90m, 4h, 2D, 1W, 2W, 1M and 1Y
// in UTC and Europe/Berlin on both sides of the 2024 clock changes, and
// calendar minutes of months and years. Results are compared as RFC 3339
// texts, so the zone of each result is checked with its instant.
TEST(TimeframeAlignment, MatchesTheZoneinfoTable) {
  std::ifstream in(TIMEFRAME_ALIGNMENT_TSV);
  ASSERT_TRUE(in) << TIMEFRAME_ALIGNMENT_TSV;
  int align_rows = 0, minute_rows = 0;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto cells = SplitTabs(line);
    SCOPED_TRACE(line);
    const Timeframe tf = Parsed(cells.at(1));
    if (cells[0] == "align") {
      ASSERT_EQ(cells.size(), 7u);
      const Time t = At(cells[2]);
      EXPECT_EQ(tf.LastOpen(t).String(), cells[3]) << "LastOpen";
      EXPECT_EQ(tf.NextOpen(t).String(), cells[4]) << "NextOpen";
      EXPECT_EQ(tf.CloseTime(t).String(), cells[5]) << "CloseTime";
      EXPECT_EQ(tf.IsValidCandleOpenTime(t) ? "true" : "false", cells[6]) << "IsValidCandleOpenTime";
      ++align_rows;
    } else if (cells[0] == "minutes") {
      ASSERT_EQ(cells.size(), 4u);
      const std::int64_t got = cells[2] == "-" ? tf.ToMinutes() : tf.ToMinutes(tf.InLocation(At(cells[2])));
      EXPECT_EQ(std::to_string(got), cells[3]);
      ++minute_rows;
    } else {
      ADD_FAILURE() << "unknown row kind";
    }
  }
  // 8 timeframes x 2 zones x 54 instants, plus the single cases.
  EXPECT_GT(align_rows, 8 * 2 * 54);
  EXPECT_GT(minute_rows, 10);
}

TEST(TimeframeAlignment, OneDayInBerlinOpensAtBerlinMidnight) {
  const Timeframe tf = Parsed("1D:Europe/Berlin");
  const Time open = tf.LastOpen(At("2024-03-10T23:30:00Z"));
  EXPECT_EQ(open.UTC().String(), "2024-03-10T23:00:00Z");
  EXPECT_EQ(open.Loc().Name(), "Europe/Berlin");
  EXPECT_EQ(Parsed("1M").ToMinutes(At("2024-02-10T00:00:00Z")), 41760);
  EXPECT_EQ(Parsed("1M").ToMinutes(), 43200);
}

// Where Berlin's clocks go back, 02:00-03:00 happens twice. A candle cut to
// its minute or hour stays in the occurrence that t is in, so an open is
// never after t and a close never two periods away.
TEST(TimeframeAlignment, OpensNeverFollowTheTimeWhereTheClockGoesBack) {
  const Time first = At("2024-10-27T00:37:30Z");   // 02:37:30 CEST
  const Time second = At("2024-10-27T01:37:30Z");  // 02:37:30 CET
  for (const char* text : {"1m:Europe/Berlin", "15m:Europe/Berlin", "90m:Europe/Berlin", "1h:Europe/Berlin",
                           "4h:Europe/Berlin", "1D:Europe/Berlin"}) {
    SCOPED_TRACE(text);
    const Timeframe tf = Parsed(text);
    for (const Time& t : {first, second}) {
      EXPECT_FALSE(tf.LastOpen(t).After(t)) << tf.LastOpen(t);
      EXPECT_TRUE(tf.CloseTime(t).After(t)) << tf.CloseTime(t);
    }
  }
  EXPECT_EQ(Parsed("15m:Europe/Berlin").LastOpen(first).String(), "2024-10-27T02:30:00+02:00");
  EXPECT_EQ(Parsed("1h:Europe/Berlin").LastOpen(first).String(), "2024-10-27T02:00:00+02:00");
}

TEST(TimeframeAlignment, NextOpenOfAnOpenIsThatTimeInItsOwnZone) {
  const Time open = At("2024-05-06T10:15:00+02:00");  // a fixed zone, not the timeframe's
  const Time next = Parsed("15m").NextOpen(open);
  EXPECT_TRUE(next == open) << next;
  EXPECT_EQ(Parsed("15m").NextOpen(At("2024-05-06T10:07:00Z")).String(), "2024-05-06T10:15:00Z");
}

TEST(TimeframeAlignment, InLocationKeepsTheInstant) {
  const Time t = At("2024-07-01T12:00:00Z");
  const Time berlin = Parsed("1h:Europe/Berlin").InLocation(t);
  EXPECT_TRUE(berlin.Equal(t));
  EXPECT_EQ(berlin.String(), "2024-07-01T14:00:00+02:00");
  EXPECT_EQ(Parsed("1h").InLocation(berlin).String(), "2024-07-01T12:00:00Z");
}

// Counts of 0, and minute counts without a step inside the hour (60m,
// 120m), have no defined alignment: nothing divides by zero, opens are
// refused and LastOpen keeps the cut minute or hour.
TEST(TimeframeAlignment, CountsWithoutAStepNeverDivideByZero) {
  const Time t = At("2024-05-06T10:37:42Z");
  const Time midnight = At("2024-05-06T00:00:00Z");
  struct Case {
    Timeframe tf;
    std::string last_open;
  } cases[] = {
      {{.Value = 0, .Unit = "m"}, "2024-05-06T10:37:00Z"},
      {{.Value = 60, .Unit = "m"}, "2024-05-06T10:37:00Z"},
      {{.Value = 120, .Unit = "m"}, "2024-05-06T10:37:00Z"},
      {{.Value = 0, .Unit = "h"}, "2024-05-06T10:00:00Z"},
      {{.Value = 0, .Unit = "D"}, "2024-05-06T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tf.String());
    EXPECT_EQ(c.tf.LastOpen(t).String(), c.last_open);
    if (c.tf.Value == 0) {
      EXPECT_FALSE(c.tf.IsValidCandleOpenTime(midnight));
      EXPECT_TRUE(c.tf.IsZero());
      EXPECT_EQ(c.tf.CloseTime(t).String(), c.last_open);  // a period of no minutes
    }
  }
  EXPECT_TRUE(Timeframe({.Value = 60, .Unit = "m"}).IsValidCandleOpenTime(At("2024-05-06T10:00:00Z")));
}

TEST(TimeframeAlignment, UnknownUnitsOpenNowhereAndCountOneMinute) {
  const Timeframe tf{.Value = 5, .Unit = "x"};
  const Time t = At("2024-05-06T10:37:42Z");
  EXPECT_FALSE(tf.IsValidCandleOpenTime(At("2024-05-06T00:00:00Z")));
  EXPECT_TRUE(tf.LastOpen(t) == t);
  EXPECT_TRUE(tf.NextOpen(t) == t);
  EXPECT_EQ(tf.ToMinutes(), 5);
}

TEST(TimeframeCompare, NominalMinutes) {
  struct Case {
    std::string a, b;
    bool lower, equal;
  } cases[] = {
      {"60m", "1h", false, true},   {"1M", "30D", false, true}, {"1W", "7D", false, true},
      {"12M", "1Y", true, false},   {"1m", "1h", true, false},  {"2D", "47h", false, false},
      {"1Y:Europe/Berlin", "365D", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    const Timeframe a = Parsed(c.a), b = Parsed(c.b);
    EXPECT_EQ(a.LowerThan(b), c.lower);
    EXPECT_EQ(a.Equal(b), c.equal);
    EXPECT_EQ(a.HigherThan(b), !c.lower && !c.equal);
    EXPECT_EQ(b.HigherThan(a), c.lower);
  }
  EXPECT_TRUE(Parsed("0m").IsZero());
  EXPECT_FALSE(Parsed("1m").IsZero());
}

TEST(TimeframeFromString, ParsesAndRefuses) {
  struct Case {
    std::string text;
    std::string want;  // StringWithLocation, or "error: " and the exact message
  } cases[] = {
      {"15m", "15m:UTC"},
      {"15m:", "15m:UTC"},
      {"15m:UTC", "15m:UTC"},
      {"1D:Europe/Berlin", "1D:Europe/Berlin"},
      {"1D:Europe/Berlin:ignored", "1D:Europe/Berlin"},
      {"1h:Local", "1h:Local"},
      {"0m", "0m:UTC"},
      {"4h", "4h:UTC"},
      {"18446744073709551615Y", "18446744073709551615Y:UTC"},
      {"m", "error: invalid timeframe string"},
      {"", "error: invalid timeframe string"},
      {":15m", "error: invalid timeframe string"},
      {"15x", "error: unknown timeframe unit \"x\""},
      {"15d", "error: unknown timeframe unit \"d\""},
      {"15H", "error: unknown timeframe unit \"H\""},
      {"1w", "error: unknown timeframe unit \"w\""},
      {"1.5h", "error: strconv.ParseUint: parsing \"1.5\": invalid syntax"},
      {"-5m", "error: strconv.ParseUint: parsing \"-5\": invalid syntax"},
      {"15mm", "error: strconv.ParseUint: parsing \"15m\": invalid syntax"},
      {"18446744073709551616m", "error: strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto tf = TimeframeFromString(c.text);
    if (c.want.rfind("error: ", 0) == 0) {
      ASSERT_FALSE(tf.ok());
      EXPECT_EQ(tf.error().Text(), c.want.substr(7));
    } else {
      ASSERT_TRUE(tf.ok()) << tf.error().Text();
      EXPECT_EQ(tf->StringWithLocation(), c.want);
      EXPECT_EQ(tf->ID, 0u);
      EXPECT_EQ(tf->UserID, 0u);
    }
  }
  auto mars = TimeframeFromString("15m:Mars/Base");
  ASSERT_FALSE(mars.ok());
  EXPECT_EQ(mars.error().Text().rfind("invalid time zone: ", 0), 0u) << mars.error().Text();

  const Timeframe berlin = Parsed("1D:Europe/Berlin");
  EXPECT_EQ(berlin.String(), "1D");
  EXPECT_EQ(berlin.Value, 1u);
  EXPECT_EQ(berlin.Unit, Unit("D"));
  EXPECT_EQ(Timeframe().String(), "0");
  // "Local" keeps its name but aligns in the server's zone.
  EXPECT_TRUE(Parsed("1h:Local").ZoneLocation() == global::Location::Local());
}

TEST(TimeframeUnit, ValidityAndStoredValues) {
  using Cell = rec::SqlCell;
  struct Case {
    std::string name;
    Cell cell;
    std::string want;  // the unit read, or "error: " and the message
  } cases[] = {
      {"null", {.type = Cell::Type::kNull}, ""},
      {"minute", {.type = Cell::Type::kString, .s = "m"}, "m"},
      {"month as bytes", {.type = Cell::Type::kBytes, .s = "M"}, "M"},
      {"lower-case day", {.type = Cell::Type::kString, .s = "d"}, "error: unknown timeframe unit \"d\""},
      {"empty text", {.type = Cell::Type::kString, .s = ""}, "error: unknown timeframe unit \"\""},
      {"two letters", {.type = Cell::Type::kString, .s = "mm"}, "error: unknown timeframe unit \"mm\""},
      {"integer", {.type = Cell::Type::kInt64, .i = 1}, "error: failed to scan Unit: invalid type"},
      {"float", {.type = Cell::Type::kDouble, .f = 1.5}, "error: failed to scan Unit: invalid type"},
      {"boolean", {.type = Cell::Type::kOther, .other_type = "bool"}, "error: failed to scan Unit: invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Unit u("h");
    auto err = u.Scan(c.cell);
    if (c.want.rfind("error: ", 0) == 0) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.want.substr(7));
      EXPECT_EQ(u, Unit("h"));  // a failed read leaves the unit alone
    } else {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(u.String(), c.want);
    }
  }
  for (const char* letter : {"m", "h", "D", "W", "M", "Y"}) EXPECT_FALSE(Unit(letter).IsValid()) << letter;
  for (const char* text : {"", "y", "w", "H", "min", "1"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(Unit(text).IsValid());
    EXPECT_EQ(Unit(text).IsValid().Text(), std::string("unknown timeframe unit \"") + text + "\"");
  }
  EXPECT_EQ(Unit("W").Value(), "W");
}

TEST(TimeframeJSON, LocationIsNullOrAnEmptyObject) {
  Timeframe stored{.ID = 3, .UserID = 7, .Value = 15, .Unit = "m"};
  EXPECT_EQ(rec::ToJSON(stored), R"({"id":3,"userId":7,"value":15,"unit":"m","location":null})");
  EXPECT_EQ(rec::ToJSON(Parsed("1D:Europe/Berlin")), R"({"id":0,"userId":0,"value":1,"unit":"D","location":{}})");

  Timeframe read;
  ASSERT_FALSE(rec::FromJSON(R"({"value":4,"unit":"h","location":{}})", read));
  ASSERT_TRUE(read.Location.has_value());
  EXPECT_EQ(read.StringWithLocation(), "4h:");
  // A zone without a name aligns as UTC.
  EXPECT_EQ(read.LastOpen(At("2024-05-06T10:37:00Z")).String(), "2024-05-06T08:00:00Z");

  ASSERT_FALSE(rec::FromJSON(R"({"value":4,"unit":"x","location":null})", read));
  EXPECT_FALSE(read.Location.has_value());
  EXPECT_TRUE(read.Unit.IsValid());  // any text decodes; storing it is refused later
  EXPECT_TRUE(rec::FromJSON(R"({"value":4,"unit":"h","location":"Europe/Berlin"})", read));
}

}  // namespace
