#include "plugin_common/trading/utils/ohlcv_sanitizer.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace plugin_common::trading::utils {
namespace {

Timeframe TF(std::uint64_t value, std::string_view unit) {
  Timeframe tf;
  tf.Value = value;
  tf.Unit = trading::Unit(unit);
  return tf;
}

// A candle whose close names its open time, so flat candles show whose
// close they copied.
OHLCVRecord C(std::int64_t t) {
  const std::string close = std::to_string(t) + ".5";
  return OHLCVRecord{.OpenTime = t, .Open = "1", .High = "2", .Low = "0.5", .Close = close, .Volume = "3"};
}

std::vector<std::int64_t> Times(const std::vector<OHLCVRecord>& rs) {
  std::vector<std::int64_t> out;
  for (const auto& r : rs) out.push_back(r.OpenTime);
  return out;
}

std::vector<OHLCVRecord> Feed(OHLCVSanitizer& s, std::vector<OHLCVRecord> batch) {
  auto res = s.SanitizeBatch(batch);
  EXPECT_TRUE(res.ok());
  return res.ok() ? *res : std::vector<OHLCVRecord>{};
}

TEST(OHLCVSanitizer, DropsRepeatsAndFillsTheGapAfterTheNewest) {
  OHLCVSanitizer s(TF(1, "m"));
  EXPECT_EQ(s.StepSeconds(), 60);

  // Unsorted, with a repeated open time: sorted, the repeat dropped.
  EXPECT_EQ(Times(Feed(s, {C(180), C(120), C(60), C(120)})), (std::vector<std::int64_t>{60, 120, 180}));
  // Already delivered candles are dropped.
  EXPECT_EQ(Times(Feed(s, {C(120), C(180), C(240)})), (std::vector<std::int64_t>{240}));
  // A gap after the newest candle is filled with flat candles at its close.
  auto third = Feed(s, {C(480)});
  ASSERT_EQ(Times(third), (std::vector<std::int64_t>{300, 360, 420, 480}));
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(third[i].OpenTime);
    EXPECT_EQ(third[i], (OHLCVRecord{third[i].OpenTime, "240.5", "240.5", "240.5", "240.5", "0.00000000", false}));
  }
  EXPECT_EQ(third[3], C(480));
  ASSERT_TRUE(s.GetLastCandle().has_value());
  EXPECT_EQ(*s.GetLastCandle(), C(480));
}

TEST(OHLCVSanitizer, FillsOnlyBeforeTheFirstSurvivor) {
  OHLCVSanitizer s(TF(1, "m"));
  Feed(s, {C(60)});
  // The gap 60 -> 240 is filled; the gap 240 -> 480 inside the batch is not.
  EXPECT_EQ(Times(Feed(s, {C(480), C(240), C(60)})), (std::vector<std::int64_t>{120, 180, 240, 480}));
}

TEST(OHLCVSanitizer, OlderCandlesExtendTheRangeBackWithoutFilling) {
  OHLCVSanitizer s(TF(1, "m"));
  Feed(s, {C(600), C(660)});
  EXPECT_EQ(Times(Feed(s, {C(120)})), (std::vector<std::int64_t>{120}));
  ASSERT_TRUE(s.GetFirstCandle().has_value());
  EXPECT_EQ(s.GetFirstCandle()->OpenTime, 120);
  EXPECT_EQ(s.GetLastCandle()->OpenTime, 660);
  // Everything between the oldest and the newest now counts as delivered.
  EXPECT_TRUE(Feed(s, {C(300), C(360)}).empty());
}

TEST(OHLCVSanitizer, EmptyOrKnownBatchesChangeNothing) {
  OHLCVSanitizer s(TF(5, "m"));
  EXPECT_TRUE(Feed(s, {}).empty());
  EXPECT_FALSE(s.GetLastCandle().has_value());
  Feed(s, {C(300), C(600)});
  EXPECT_TRUE(Feed(s, {C(600), C(300)}).empty());
  EXPECT_EQ(s.GetFirstCandle()->OpenTime, 300);
  EXPECT_EQ(s.GetLastCandle()->OpenTime, 600);
  // The next batch still fills from 600 in 5-minute steps.
  EXPECT_EQ(Times(Feed(s, {C(1500)})), (std::vector<std::int64_t>{900, 1200, 1500}));
}

TEST(OHLCVSanitizer, ResetAndSetTimeframeForgetTheHistory) {
  OHLCVSanitizer s(TF(1, "m"));
  Feed(s, {C(60)});
  s.Reset();
  EXPECT_FALSE(s.GetLastCandle().has_value());
  EXPECT_EQ(Times(Feed(s, {C(600)})), (std::vector<std::int64_t>{600}));  // no fill after a reset
  s.SetTimeframe(TF(1, "h"));
  EXPECT_EQ(s.StepSeconds(), 3600);
  EXPECT_FALSE(s.GetFirstCandle().has_value());
  Feed(s, {C(3600)});
  EXPECT_EQ(Times(Feed(s, {C(3 * 3600)})), (std::vector<std::int64_t>{7200, 10800}));
}

TEST(OHLCVSanitizer, ZeroStepEndsAtOnce) {
  for (auto tf : {TF(0, "m"), TF(0, "D"), Timeframe{}}) {
    SCOPED_TRACE(tf.String());
    OHLCVSanitizer s(tf);
    EXPECT_EQ(s.StepSeconds(), 0);
    Feed(s, {C(60)});
    EXPECT_EQ(Times(Feed(s, {C(6000)})), (std::vector<std::int64_t>{6000}));
  }
}

TEST(OHLCVSanitizer, FillNeverOverflows) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // A step so large that the next open time would pass the largest one.
  OHLCVSanitizer huge(TF(kMax / 60 / 525600 + 1, "Y"));
  EXPECT_EQ(huge.StepSeconds(), kMax);  // minutes x 60 saturates
  Feed(huge, {C(kMax - 10)});
  EXPECT_EQ(Times(Feed(huge, {C(kMax)})), (std::vector<std::int64_t>{kMax}));

  // A real step near the end of the range stops at the last open time below
  // the new candle.
  OHLCVSanitizer s(TF(1, "m"));
  Feed(s, {C(kMax - 200)});
  EXPECT_EQ(Times(Feed(s, {C(kMax)})), (std::vector<std::int64_t>{kMax - 140, kMax - 80, kMax - 20, kMax}));
}

TEST(OHLCVSanitizer, AGapLongerThanTheFillLimitStaysOpen) {
  // One-minute candles: a gap of exactly the limit is filled, one step more
  // is left open and the new candle follows the last delivered one.
  OHLCVSanitizer s(TF(1, "m"));
  Feed(s, {C(60)});
  const std::int64_t at_limit = 60 + (kMaxFillCandles + 1) * 60;
  auto filled = Feed(s, {C(at_limit)});
  ASSERT_EQ(filled.size(), static_cast<std::size_t>(kMaxFillCandles + 1));
  EXPECT_EQ(filled.front().OpenTime, 120);
  EXPECT_EQ(filled.back().OpenTime, at_limit);

  const std::int64_t beyond = at_limit + (kMaxFillCandles + 2) * 60;
  EXPECT_EQ(Times(Feed(s, {C(beyond)})), (std::vector<std::int64_t>{beyond}));
  // The stream goes on from there, filling short gaps again.
  EXPECT_EQ(Times(Feed(s, {C(beyond + 180)})), (std::vector<std::int64_t>{beyond + 60, beyond + 120, beyond + 180}));
}

TEST(OHLCVSanitizer, ResultIsCopiedNotShared) {
  OHLCVSanitizer s(TF(1, "m"));
  std::vector<OHLCVRecord> batch = {C(120), C(60)};
  auto res = s.SanitizeBatch(batch);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(Times(batch), (std::vector<std::int64_t>{60, 120}));  // sorted in place
  batch[1].Close = "changed";
  (*res)[1].Close = "changed too";
  EXPECT_EQ(s.GetLastCandle()->Close, "120.5");
}

// One row per message of the candle checks, plus the valid neighbours.
TEST(ValidateBatch, EveryMessage) {
  auto with = [](auto change) {
    OHLCVRecord r{.OpenTime = 60, .Open = "10", .High = "12", .Low = "9", .Close = "11", .Volume = "5"};
    change(r);
    return r;
  };
  struct Case {
    const char* name;
    OHLCVRecord record;
    const char* want;
  } cases[] = {
      {"valid", with([](auto&) {}), ""},
      {"trailing junk reads", with([](auto& r) { r.Open = "12abc"; }), ""},
      {"hex and blanks read", with([](auto& r) { r.Low = "  0x9"; }), ""},
      {"open time zero", with([](auto& r) { r.OpenTime = 0; }), "invalid opentime: 0"},
      {"open time negative", with([](auto& r) { r.OpenTime = -60; }), "invalid opentime: -60"},
      {"open unreadable", with([](auto& r) { r.Open = "abc"; }), "invalid open price: abc"},
      {"open empty", with([](auto& r) { r.Open = ""; }), "invalid open price: "},
      {"open NaN", with([](auto& r) { r.Open = "NaN"; }), "invalid open price: NaN"},
      {"high unreadable", with([](auto& r) { r.High = "x"; }), "invalid high price: x"},
      {"high infinite", with([](auto& r) { r.High = "+Inf"; }), "invalid high price: +Inf"},
      {"high overflows", with([](auto& r) { r.High = "1e999"; }), "invalid high price: 1e999"},
      {"low unreadable", with([](auto& r) { r.Low = "-"; }), "invalid low price: -"},
      {"low nan", with([](auto& r) { r.Low = "nan"; }), "invalid low price: nan"},
      {"close unreadable", with([](auto& r) { r.Close = "."; }), "invalid close price: ."},
      {"close infinite", with([](auto& r) { r.Close = "-infinity"; }), "invalid close price: -infinity"},
      {"high below low wins over open",
       with([](auto& r) {
         r.High = "10";
         r.Low = "11";
         r.Open = "50";
       }),
       "high price (10.00000000) cannot be less than low price (11.00000000)"},
      {"high below close", with([](auto& r) { r.Close = "12.5"; }),
       "high price (12.00000000) cannot be less than open (10.00000000) or close (12.50000000)"},
      {"low above open", with([](auto& r) { r.Open = "8.75"; }),
       "low price (9.00000000) cannot be greater than open (8.75000000) or close (11.00000000)"},
      {"volume unreadable", with([](auto& r) { r.Volume = "none"; }), "invalid volume: none"},
      {"volume NaN", with([](auto& r) { r.Volume = "NAN"; }), "invalid volume: NAN"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto err = ValidateBatch({with([](auto&) {}), tc.record});
    if (std::string(tc.want).empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      EXPECT_EQ(err ? err.Text() : "", std::string("invalid record at index 1: ") + tc.want);
    }
  }
  EXPECT_FALSE(ValidateBatch({}));
}

TEST(ValidateBatch, ReportsTheFirstBadRecordAndKeepsTheCause) {
  const OHLCVRecord good{60, "1", "2", "0.5", "1.5", "3"};
  OHLCVRecord zero = good, negative = good;
  zero.OpenTime = 0;
  negative.OpenTime = -1;
  std::vector<OHLCVRecord> batch = {good, zero, negative};
  auto err = ValidateBatch(batch);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid record at index 1: invalid opentime: 0");
  EXPECT_EQ(err.Unwrap().Text(), "invalid opentime: 0");
}

TEST(ParseFloat, ReadsTheLeadingNumber) {
  EXPECT_EQ(*internal::ParseFloat("12abc"), 12);
  EXPECT_EQ(*internal::ParseFloat(" -1.5e2x"), -150);
  EXPECT_EQ(*internal::ParseFloat("0x10"), 16);
  EXPECT_TRUE(std::isnan(*internal::ParseFloat("nAn")));
  auto bad = internal::ParseFloat("x1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "failed to parse float: x1");
}

}  // namespace
}  // namespace plugin_common::trading::utils
