// The live stitcher: merging, the same-minute replacement of volumes,
// bucket starts of calendar units, values that do not parse, and the
// warm-up from the store.
#include "apps/market_proxy/stitcher.hpp"

#include <gtest/gtest.h>

#include "global/logging.hpp"
#include "store_fixture.hpp"

namespace {

using market_proxy::Candle;
using market_proxy::CandleStitcher;
using mptest::C;

constexpr std::int64_t kNoon = 1'704'196'800;  // 2024-01-02T12:00:00Z, a Tuesday

market_proxy::Timeframe TF(std::string_view text) {
  auto tf = plugin_common::trading::TimeframeFromString(text);
  EXPECT_TRUE(tf.ok()) << text;
  return *tf;
}

TEST(Stitcher, FiveMinuteSequence) {
  CandleStitcher st(TF("5m"));
  EXPECT_EQ(st.TimeFrame(), 5);
  EXPECT_FALSE(st.IsMinuteMode());
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto [c, done] = st.Append(C("BTC", kNoon + 60 * i, std::to_string(10 + i), std::to_string(20 + i),
                                 std::to_string(5 - i), std::to_string(11 + i), "1"));
    EXPECT_FALSE(done);
    EXPECT_EQ(c, C("BTC", kNoon, "10", std::to_string(20 + i), std::to_string(5 - i), std::to_string(11 + i),
                   std::to_string(i + 1)));
  }
  auto [closed, done] = st.Append(C("BTC", kNoon + 300, "50", "51", "49", "50.5", "2"));
  EXPECT_TRUE(done);
  Candle want = C("BTC", kNoon, "10", "24", "1", "15", "5");
  want.IsClosed = true;
  EXPECT_EQ(closed, want);
  auto [next, done2] = st.Append(C("BTC", kNoon + 360, "50.5", "52", "50", "51", "3"));
  EXPECT_FALSE(done2);
  EXPECT_EQ(next, C("BTC", kNoon + 300, "50", "52", "49", "51", "5"));
}

TEST(Stitcher, MergeRules) {
  struct Step {
    std::int64_t minute;
    std::string high, low, close, volume;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string high, low, close, volume;
  };
  const Case cases[] = {
      {"volumes 1, 3, 4 of one minute on 10 give 14",
       {{0, "1", "1", "1", "6"}, {1, "1", "1", "1", "4"}, {2, "1", "1", "1", "1"}, {2, "1", "1", "1", "3"},
        {2, "1", "1", "1", "4"}},
       "1", "1", "1", "14"},
      {"lower high and higher low change nothing; close follows",
       {{0, "10", "5", "7", "1"}, {1, "9.99", "5.01", "6", "1"}, {2, "9", "6", "8", "1"}},
       "10", "5", "8", "3"},
      {"equal values keep the text held; higher by decimal, not by text",
       {{0, "9.5", "2.50", "1", "0.1"}, {1, "9.50", "2.5", "1", "0.2"}, {2, "10", "1E+0", "1", "0.30"}},
       "10", "1E+0", "1", "0.60"},
      {"exact sums far beyond a double's digits",
       {{0, "1", "1", "1", "0.000000000000000001"}, {1, "1", "1", "1", "12345678901234567890"}},
       "1", "1", "1", "12345678901234567890.000000000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CandleStitcher st(TF("15m"));
    Candle got;
    for (const auto& s : c.steps) got = st.Append(C("BTC", kNoon + 60 * s.minute, "1", s.high, s.low, s.close, s.volume)).first;
    EXPECT_EQ(got.High, c.high);
    EXPECT_EQ(got.Low, c.low);
    EXPECT_EQ(got.Close, c.close);
    EXPECT_EQ(got.Volume, c.volume);
    EXPECT_EQ(got.Open, "1");
    EXPECT_EQ(got.OpenTime, kNoon);
  }
}

TEST(Stitcher, BucketStartsOfEveryUnit) {
  struct Case {
    std::string tf;
    std::int64_t t, want;
  };
  const Case cases[] = {
      {"45m", kNoon - 12 * 3600 + 70 * 60, kNoon - 12 * 3600 + 45 * 60},  // 01:10 -> 00:45
      {"5h", kNoon - 60, kNoon - 2 * 3600},                              // 11:59 -> 10:00
      {"5h", kNoon + 11 * 3600 + 59 * 60, kNoon + 8 * 3600},              // 23:59 -> 20:00, 00:00 starts anew
      {"48h", kNoon, kNoon - 12 * 3600},                                  // longer than a day: midnight
      {"3D", kNoon, 1'704'067'200},                                       // 2024-01-01 is 8766 = 3 x 2922 days after 2000
      {"1W", kNoon + 86'400, kNoon - 12 * 3600 - 86'400},                 // Wednesday -> Monday 00:00
      {"2W", kNoon, 1'704'067'200},                                       // 2024-01-01, 626 fortnights after 2000-01-03
      {"1M", 1'706'745'599, 1'704'067'200},                               // 2024-01-31T23:59:59 -> January 1st
      {"2M", 1'709'251'200, 1'709'251'200},                               // 2024-03-01 opens a two-month bucket
      {"1Y", 1'735'689'599, 1'704'067'200},
      {"2Y", 1'735'689'600, 1'704'067'200},                               // 2025 lies in the 2024-2025 bucket
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tf + " at " + std::to_string(c.t));
    CandleStitcher st(TF(c.tf));
    EXPECT_EQ(st.BucketOf(c.t), c.want);
    EXPECT_EQ(st.Append(C("X", c.t, "1", "1", "1", "1", "1")).first.OpenTime, c.want);
  }
}

TEST(Stitcher, MinuteModePassesCandlesThrough) {
  CandleStitcher st(TF("1m"));
  EXPECT_TRUE(st.IsMinuteMode());
  Candle c = C("BTC", kNoon + 7, "1", "2", "0.5", "1.5", "3");
  c.IsClosed = true;
  auto [out, done] = st.Append(c);
  EXPECT_EQ(out, c);
  EXPECT_TRUE(done);
}

TEST(Stitcher, UnparsableValuesKeepTheBucketAndWarnOncePerBucket) {
  logging::Capture logs;
  CandleStitcher st(TF("5m"));
  (void)st.Append(C("BTC", kNoon, "10", "12", "9", "11", "2"));
  auto [c1, d1] = st.Append(C("BTC", kNoon + 60, "11", "abc", "", "10.5", "NaN"));
  EXPECT_EQ(c1, C("BTC", kNoon, "10", "12", "9", "10.5", "2"));
  auto [c2, d2] = st.Append(C("BTC", kNoon + 120, "11", "1e999999", "8", "10", "1"));
  EXPECT_EQ(c2, C("BTC", kNoon, "10", "12", "8", "10", "3"));
  int warnings = 0;
  for (const auto& l : logs.Lines()) warnings += l.level == logging::Level::kWarn;
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(logs.Contains(logging::Level::kWarn,
                            "Ignoring high \"abc\" of BTC at 1704196860 in the 5m candle from 1704196800: not a decimal number"));
  // The next bucket may warn again.
  (void)st.Append(C("BTC", kNoon + 300, "1", "x", "1", "1", "1"));
  (void)st.Append(C("BTC", kNoon + 360, "1", "1", "1", "1", "1"));
  warnings = 0;
  for (const auto& l : logs.Lines()) warnings += l.level == logging::Level::kWarn;
  EXPECT_EQ(warnings, 2);
  EXPECT_EQ(st.CurCandle().High, "1");
}

class WarmUp : public mptest::StoreTest {};

TEST_F(WarmUp, ReplaysTheStoredMinutesOfTheBucket) {
  auto& s = Store();
  const std::int64_t monday = kNoon - 12 * 3600 - 86'400;
  const std::int64_t wednesday = monday + 2 * 86'400 + 3600;
  s.QueueCandle(C("BTC", monday - 60, "0", "100", "0", "0", "100"));  // Sunday: not replayed
  s.QueueCandle(C("BTC", monday, "1", "5", "1", "2", "1"));
  s.QueueCandle(C("BTC", monday + 86'400, "2", "7", "0.5", "3", "2"));
  s.QueueCandle(C("BTC", wednesday, "3", "4", "2", "3.5", "4"));
  s.Flush();
  s.QueueCandle(C("BTC", monday + 120, "9", "99", "0", "9", "9"));  // still queued: not visible

  logging::SetLevel(logging::Level::kDebug);
  logging::Capture logs;
  CandleStitcher st(TF("1W"));
  market_proxy::WarmUpStitcher(st, s, "BTC", wednesday, TF("1W"));
  logging::SetLevel(logging::Level::kInfo);
  EXPECT_TRUE(logs.Contains(logging::Level::kDebug, "Warmed up stitcher for BTC 1W with 3 candles from 00:00:00"));
  // The trigger itself follows as a newer state of the last replayed minute.
  auto [c, done] = st.Append(C("BTC", wednesday, "3", "4.5", "2", "3.75", "5"));
  EXPECT_FALSE(done);
  EXPECT_EQ(c, C("BTC", monday, "1", "7", "0.5", "3.75", "8"));
}

TEST_F(WarmUp, ReadsNothingAtABucketStartAndSurvivesReadErrors) {
  testsupport::WriteFile(dir_ / "file", "x");
  auto broken = Make(dir_ / "file/x.duckdb");
  ASSERT_TRUE(broken->WaitReady(context::Background()));
  const std::int64_t t0045 = kNoon - 12 * 3600 + 45 * 60;
  {
    logging::Capture logs;
    CandleStitcher st(TF("45m"));
    market_proxy::WarmUpStitcher(st, *broken, "BTC", t0045, TF("45m"));
    EXPECT_TRUE(logs.Lines().empty()) << "the store was read: " << logs.Text();
    EXPECT_FALSE(st.InCandle());
  }
  logging::Capture logs;
  CandleStitcher st(TF("45m"));
  market_proxy::WarmUpStitcher(st, *broken, "BTC", t0045 + 25 * 60, TF("45m"));
  EXPECT_TRUE(logs.Contains(logging::Level::kWarn, "Failed to warm up stitcher for BTC 45m: failed to open duckdb: "));
  EXPECT_FALSE(st.InCandle());

  // With a working store, 01:10 replays from 00:45.
  auto& s = Store();
  for (int m = 40; m <= 70; ++m) s.QueueCandle(C("BTC", kNoon - 12 * 3600 + 60 * m, std::to_string(m), "1", "1", "1", "1"));
  s.Flush();
  CandleStitcher good(TF("45m"));
  market_proxy::WarmUpStitcher(good, s, "BTC", t0045 + 25 * 60, TF("45m"));
  EXPECT_EQ(good.CurCandle().OpenTime, t0045);
  EXPECT_EQ(good.CurCandle().Open, "45");
  EXPECT_EQ(good.CurCandle().Volume, "26");
}

}  // namespace
