// The candle debouncer with one-minute and one-hour timeframes.

#include <gtest/gtest.h>

#include <vector>

#include "datasrc/helpers/debouncer/debouncer.hpp"

namespace {

using datasrc::helpers::OHLCVDebouncer;
using plugin_common::trading::OHLCVRecord;
using plugin_common::trading::TimeframeFromString;

// 2023-11-14 10:00:00 UTC is 1699956000.
constexpr std::int64_t k1000 = 1699956000;

OHLCVRecord Candle(std::int64_t open_time, std::string close) {
  return {.OpenTime = open_time, .Open = "1", .High = "2", .Low = "0.5", .Close = std::move(close), .Volume = "3"};
}

global::Time At(std::int64_t unix) { return global::Time::FromUnix(unix); }

TEST(Debouncer, OneMinuteHandsOutEachPeriodOnce) {
  std::vector<OHLCVRecord> out;
  OHLCVDebouncer d(*TimeframeFromString("1m"), [&](const OHLCVRecord& c) { out.push_back(c); });
  EXPECT_TRUE(d.Update(Candle(k1000, "1.1")));
  EXPECT_TRUE(d.Update(Candle(k1000, "1.2")));
  EXPECT_TRUE(d.Update(Candle(k1000 + 30, "1.3")));  // inside the 10:00 period
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.Update(Candle(k1000 + 60, "2.0")));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Close, "1.3");
  // Late update of the handed-out period: dropped, nothing changes.
  EXPECT_FALSE(d.Update(Candle(k1000, "9")));
  EXPECT_EQ(d.GetLatest()->Close, "2.0");
  EXPECT_EQ(out.size(), 1u);

  // By the clock: 10:01:59 is too early, 10:02:00 closes it, once.
  EXPECT_FALSE(d.CheckAndEmitFinal(At(k1000 + 119)));
  EXPECT_TRUE(d.CheckAndEmitFinal(At(k1000 + 120)));
  EXPECT_FALSE(d.CheckAndEmitFinal(At(k1000 + 120)));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].Close, "2.0");
  EXPECT_FALSE(d.GetLatest().has_value());
}

TEST(Debouncer, EarlierPeriodBeforeAnyEmissionStillCounts) {
  std::vector<OHLCVRecord> out;
  OHLCVDebouncer d(*TimeframeFromString("1m"), [&](const OHLCVRecord& c) { out.push_back(c); });
  ASSERT_TRUE(d.Update(Candle(k1000 + 60, "b")));
  EXPECT_TRUE(d.Update(Candle(k1000, "a")));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Close, "b");
  EXPECT_EQ(d.GetLatest()->Close, "a");
  // GetLatest is a copy.
  auto copy = d.GetLatest();
  copy->Close = "changed";
  EXPECT_EQ(d.GetLatest()->Close, "a");
}

TEST(Debouncer, FlushWithoutCallbackKeepsThePeriodOpen) {
  OHLCVDebouncer d(*TimeframeFromString("1m"), nullptr);
  ASSERT_TRUE(d.Update(Candle(k1000, "a")));
  d.Flush();
  EXPECT_FALSE(d.GetLatest().has_value());
  EXPECT_TRUE(d.Update(Candle(k1000, "again"))) << "nothing was handed out";

  std::vector<OHLCVRecord> out;
  OHLCVDebouncer e(*TimeframeFromString("1m"), [&](const OHLCVRecord& c) { out.push_back(c); });
  ASSERT_TRUE(e.Update(Candle(k1000, "a")));
  e.Flush();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(e.Update(Candle(k1000, "late")));
}

TEST(Debouncer, OneHourPeriodOfAnOddOpenTime) {
  // 1700000000 is 22:13:20 UTC: period 22:00:00, closing at 23:00:00.
  std::vector<OHLCVRecord> out;
  OHLCVDebouncer d(*TimeframeFromString("1h"), [&](const OHLCVRecord& c) { out.push_back(c); });
  ASSERT_TRUE(d.Update(Candle(1700000000, "x")));
  const std::int64_t open = 1700000000 - (13 * 60 + 20);
  EXPECT_TRUE(d.Update(Candle(open + 3599, "y")));
  EXPECT_TRUE(out.empty()) << "same period";
  EXPECT_FALSE(d.CheckAndEmitFinal(At(open + 3599)));
  EXPECT_TRUE(d.CheckAndEmitFinal(At(open + 3600)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Close, "y");
  EXPECT_FALSE(d.Update(Candle(open, "late")));
  EXPECT_TRUE(d.Update(Candle(open + 3600, "next")));
}

}  // namespace
