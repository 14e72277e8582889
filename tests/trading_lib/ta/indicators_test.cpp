#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "trading_lib/ta/adx/adx.hpp"
#include "trading_lib/ta/aroon/aroon.hpp"
#include "trading_lib/ta/atr/atr.hpp"
#include "trading_lib/ta/batch.hpp"
#include "trading_lib/ta/bollinger/bollinger.hpp"
#include "trading_lib/ta/ema/ema.hpp"
#include "trading_lib/ta/ma/ma.hpp"
#include "trading_lib/ta/macd/macd.hpp"
#include "trading_lib/ta/obv/obv.hpp"
#include "trading_lib/ta/rma/rma.hpp"
#include "trading_lib/ta/roc/roc.hpp"
#include "trading_lib/ta/rsi/rsi.hpp"
#include "trading_lib/ta/stddev/stddev.hpp"
#include "trading_lib/ta/stochastic/stochastic.hpp"
#include "trading_lib/ta/sum/sum.hpp"
#include "trading_lib/ta/vwap/vwap.hpp"

namespace ta {
namespace {

#include "indicator_expected.inc"

using num::FromInt;
using num::Num;
using num::Print;
using Rows = std::vector<std::vector<std::string>>;

std::vector<Num> Ints(std::initializer_list<int> xs) {
  std::vector<Num> out;
  for (int x : xs) out.push_back(FromInt(x));
  return out;
}

std::vector<std::string> Texts(const std::vector<Num>& xs) {
  std::vector<std::string> out;
  for (const auto& x : xs) out.push_back(Print(x));
  return out;
}

// Feeds the reference candles one at a time; `calc` runs the indicator after
// each addition and returns its values as text.
class IndicatorTest : public ::testing::Test {
 protected:
  static std::vector<market::Candle> Candles() {
    std::vector<market::Candle> out;
    std::int64_t index = 0;
    for (const auto& row : kCandles) {
      market::Candle c;
      c.Open = num::FromString(row.open);
      c.High = num::FromString(row.high);
      c.Low = num::FromString(row.low);
      c.Close = num::FromString(row.close);
      c.Vol = num::FromString(row.vol);
      c.Index = index++;
      out.push_back(c);
    }
    return out;
  }

  template <class F>
  static Rows OverCloses(F calc) {
    auto input = NewValueSeries(64);
    Rows rows;
    for (const auto& c : Candles()) {
      input->Add(c.Close);
      rows.push_back(Texts(calc(*input)));
    }
    return rows;
  }

  template <class F>
  static Rows OverCandles(F calc) {
    auto input = NewCandleSeries(64);
    Rows rows;
    for (const auto& c : Candles()) {
      input->Add(c);
      rows.push_back(Texts(calc(*input)));
    }
    return rows;
  }

  static void ExpectRows(const Rows& got, const std::vector<std::vector<const char*>>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      EXPECT_EQ(got[i], std::vector<std::string>(want[i].begin(), want[i].end()));
    }
  }
};

TEST_F(IndicatorTest, MovingAveragesAndSums) {
  auto rma3 = rma::NewRMA(3);
  ExpectRows(OverCloses([&](const ValueSeries& in) { return std::vector<Num>{rma3.Calc(in, 0)}; }), kRMA3);
  auto ema5 = ema::NewEMA(5);
  ExpectRows(OverCloses([&](const ValueSeries& in) { return std::vector<Num>{ema5.Calc(in, 0)}; }), kEMA5);
  auto ma4 = ma::NewMA(4);
  ExpectRows(OverCloses([&](const ValueSeries& in) { return std::vector<Num>{ma4.Calc(in, 0)}; }), kMA4);
  auto sum4 = sum::NewSum(4);
  ExpectRows(OverCloses([&](const ValueSeries& in) { return std::vector<Num>{sum4.Calc(in, 0)}; }), kSum4);
  auto sd5 = stddev::NewStdDev(5);
  ExpectRows(OverCloses([&](const ValueSeries& in) { return std::vector<Num>{sd5.Calc(in, 0)}; }), kStdDev5);
}

TEST_F(IndicatorTest, RMAStreamingFormSkipsNaN) {
  // Every seventh value (from the fourth) is a NaN that must not count.
  auto r = rma::NewRMA(3);
  Rows rows;
  const auto candles = Candles();
  for (std::size_t k = 0; k < candles.size(); ++k) {
    rows.push_back({Print(r.CalcValue(k % 7 == 3 ? num::NaN() : candles[k].Close))});
  }
  ExpectRows(rows, kRMA3Value);
}

TEST_F(IndicatorTest, OscillatorsOverCloses) {
  auto bb = bollinger::NewBollinger(5, {bollinger::WithMult(num::FromString("2.5"))});
  ExpectRows(OverCloses([&](const ValueSeries& in) {
               auto b = bb.Calc(in, 0);
               return std::vector<Num>{b.Basis, b.Upper, b.Lower, b.PercentB, b.Bandwidth};
             }),
             kBollinger5);
  auto m = macd::NewMACD(3, 6, 4);
  ExpectRows(OverCloses([&](const ValueSeries& in) {
               auto v = m.Calc(in, 0);
               return std::vector<Num>{v.Line, v.Signal, v.Hist};
             }),
             kMACD);
  auto r = rsi::NewRSI(4);
  ExpectRows(OverCloses([&](const ValueSeries& in) { return std::vector<Num>{r.Calc(in)}; }), kRSI4);
  auto roc3 = roc::NewROC(3);
  ExpectRows(OverCloses([&](const ValueSeries& in) { return std::vector<Num>{roc3.Calc(in, 0)}; }), kROC3);
}

TEST_F(IndicatorTest, CandleIndicators) {
  auto a = atr::NewATR(4);
  ExpectRows(OverCandles([&](const CandleSeries& in) { return std::vector<Num>{a.Calc(in, 0)}; }), kATR4);

  auto dx_out = NewValueSeries(64);
  auto d = adx::NewADX(3, {adx::WithValueSeries(NewValueSeries(64), NewValueSeries(64), dx_out, NewValueSeries(64))});
  ExpectRows(OverCandles([&](const CandleSeries& in) {
               auto v = d.Calc(in, 0);
               return std::vector<Num>{v.PlusDI, v.MinusDI, dx_out->Latest(), v.ADX};
             }),
             kADX3);

  auto ar = aroon::NewAroon(5);
  ExpectRows(OverCandles([&](const CandleSeries& in) {
               auto v = ar.Calc(in);
               return std::vector<Num>{v.Up, v.Down};
             }),
             kAroon5);

  auto st = stochastic::NewStochastic(5, 3, {stochastic::WithValueSeries(NewValueSeries(64), NewValueSeries(64))});
  ExpectRows(OverCandles([&](const CandleSeries& in) {
               auto v = st.Calc(in, 0);
               return std::vector<Num>{v.K, v.D};
             }),
             kStochastic);

  auto o = obv::NewOBV();
  ExpectRows(OverCandles([&](const CandleSeries& in) { return std::vector<Num>{o.Calc(in, 0)}; }), kOBV);

  auto vw = vwap::NewVWAP(4);
  ExpectRows(OverCandles([&](const CandleSeries& in) { return std::vector<Num>{vw.Calc(in, 0)}; }), kVWAP4);
}

TEST_F(IndicatorTest, OffsetOneReadsThePreviousWindow) {
  // For the window indicators, Calc at offset 1 after n values equals Calc at
  // offset 0 after n - 1 values.
  auto input = NewValueSeries(64);
  auto ma0 = ma::NewMA(4), ma1 = ma::NewMA(4);
  auto sum0 = sum::NewSum(4), sum1 = sum::NewSum(4);
  auto sd0 = stddev::NewStdDev(5), sd1 = stddev::NewStdDev(5);
  auto roc0 = roc::NewROC(3), roc1 = roc::NewROC(3);
  std::vector<std::string> previous;
  for (const auto& c : Candles()) {
    input->Add(c.Close);
    const std::vector<std::string> now = {Print(ma0.Calc(*input, 0)), Print(sum0.Calc(*input, 0)),
                                          Print(sd0.Calc(*input, 0)), Print(roc0.Calc(*input, 0))};
    const std::vector<std::string> back = {Print(ma1.Calc(*input, 1)), Print(sum1.Calc(*input, 1)),
                                           Print(sd1.Calc(*input, 1)), Print(roc1.Calc(*input, 1))};
    if (!previous.empty()) {
      EXPECT_EQ(back, previous) << "after " << input->Length() << " values";
    }
    previous = now;
  }
}

// ---- small hand-checked histories ----

std::vector<std::string> StreamCloses(const std::vector<Num>& values, const std::function<void(ValueSeries&)>& calc,
                                      const std::shared_ptr<ValueSeries>& out) {
  auto input = NewValueSeries(static_cast<std::int64_t>(values.size()));
  return Texts(StreamValues(*input, out, values, [&] { calc(*input); }));
}

TEST(IndicatorEdges, RMAAndEMASeeds) {
  auto out = NewValueSeries(4);
  auto r = rma::NewRMA(3, {[&](rma::RMA& x) { x.Series = out; }});
  EXPECT_EQ(StreamCloses(Ints({1, 2, 3, 4}), [&](ValueSeries& in) { r.Calc(in, 0); }, out),
            (std::vector<std::string>{"sNaN", "sNaN", "2", "2.666666666666666"}));

  auto eout = NewValueSeries(4);
  auto e = ema::NewEMA(3, {ema::WithValueSeries(eout)});
  const auto got = StreamCloses(Ints({2, 4, 6, 8}), [&](ValueSeries& in) { e.Calc(in, 0); }, eout);
  EXPECT_EQ(got[0], "sNaN");
  EXPECT_EQ(got[1], "sNaN");
  EXPECT_EQ(got[2], "4");
  EXPECT_TRUE(num::Eq(num::FromString(got[3]), FromInt(6))) << got[3];
}

// The value EMA returns is the one its series keeps, one reference each:
// the caller dropping its own leaves the series' value as it was, while
// new values are made.
TEST(IndicatorEdges, EMAKeepsInItsSeriesTheValueItReturns) {
  auto out = NewValueSeries(8);
  auto e = ema::NewEMA(5, {ema::WithValueSeries(out)});
  ValueSeries in(8);
  std::vector<std::string> returned;
  for (int i = 0; i < 40; ++i) {
    in.Add(num::FromString(std::to_string(100 + (i * 37) % 23) + ".25"));
    Num r = e.Calc(in, 0);
    EXPECT_EQ(r, out->Latest());  // the same cell
    returned.push_back(Print(r));
    r.Reset();
    const Num other = num::FromString("-1");  // takes a cell freed by mistake
    EXPECT_EQ(Print(out->Latest()), returned.back()) << i;
  }
  for (std::int64_t k = 0; k < 8; ++k) {
    EXPECT_EQ(Print(out->Get(k)), returned[returned.size() - 1 - static_cast<std::size_t>(k)]);
  }
}

TEST(IndicatorEdges, RSIWithoutLossesIsHundred) {
  for (const auto& values : {Ints({1, 2, 3, 4, 5}), Ints({7, 7, 7, 7, 7})}) {
    auto out = NewValueSeries(5);
    auto r = rsi::NewRSI(2, {rsi::WithValueSeries(out)});
    EXPECT_EQ(StreamCloses(values, [&](ValueSeries& in) { r.Calc(in); }, out),
              (std::vector<std::string>{"sNaN", "sNaN", "100", "100", "100"}));
  }
  auto out = NewValueSeries(4);
  auto r = rsi::NewRSI(2, {rsi::WithValueSeries(out)});
  EXPECT_EQ(StreamCloses(Ints({5, 4, 3, 2}), [&](ValueSeries& in) { r.Calc(in); }, out).back(), "0");
}

TEST(IndicatorEdges, ROCAgainstZeroBase) {
  auto out = NewValueSeries(3);
  auto r = roc::NewROC(2, {roc::WithValueSeries(out)});
  auto got = StreamCloses(Ints({10, 0, 12}), [&](ValueSeries& in) { r.Calc(in, 0); }, out);
  EXPECT_EQ(got[0], "sNaN");
  EXPECT_EQ(got[1], "sNaN");
  EXPECT_TRUE(num::Eq(num::FromString(got[2]), FromInt(20))) << got[2];

  auto out2 = NewValueSeries(3);
  auto r2 = roc::NewROC(2, {roc::WithValueSeries(out2)});
  EXPECT_EQ(StreamCloses(Ints({0, 5, 7}), [&](ValueSeries& in) { r2.Calc(in, 0); }, out2).back(), "sNaN");
}

market::Candle Bar(int high, int low, int close, int vol = 1) {
  market::Candle c;
  c.Open = FromInt(close);
  c.High = FromInt(high);
  c.Low = FromInt(low);
  c.Close = FromInt(close);
  c.Vol = FromInt(vol);
  return c;
}

TEST(IndicatorEdges, AroonPositionOfTheExtremes) {
  struct Case {
    const char* name;
    std::vector<market::Candle> bars;  // oldest first
    const char* up;
    const char* down;
  };
  const Case cases[] = {
      {"high on newest, low on oldest", {Bar(5, 1, 3), Bar(6, 2, 3), Bar(7, 3, 3), Bar(9, 4, 3)}, "100", "25"},
      {"high on oldest, low on newest", {Bar(9, 4, 3), Bar(7, 3, 3), Bar(6, 2, 3), Bar(5, 1, 3)}, "25", "100"},
      {"equal highs: the oldest counts", {Bar(5, 1, 3), Bar(9, 2, 3), Bar(9, 3, 3), Bar(9, 4, 3)}, "50", "25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = NewCandleSeries(8);
    auto a = aroon::NewAroon(4);
    aroon::Values v;
    for (const auto& b : c.bars) {
      input->Add(b);
      v = a.Calc(*input);
    }
    EXPECT_EQ(Print(v.Up), c.up);
    EXPECT_EQ(Print(v.Down), c.down);
  }
}

TEST(IndicatorEdges, StochasticWithoutKOutputHasNoD) {
  auto input = NewCandleSeries(8);
  auto s = stochastic::NewStochastic(2, 2);
  stochastic::Values v;
  for (const auto& b : {Bar(10, 5, 7), Bar(12, 6, 11), Bar(13, 8, 9)}) {
    input->Add(b);
    v = s.Calc(*input, 0);
  }
  EXPECT_EQ(v.D, nullptr);
  // (9 - 6) / (13 - 6) x 100
  EXPECT_EQ(Print(v.K), "42.85714285714286");
  // An offset beyond the candles held neither stops nor produces a value.
  EXPECT_TRUE(num::IsNaN(s.Calc(*input, 10).K));
}

// The window's oldest candle counts: here it holds the highest high and the
// lowest low of each full window, so a window one candle short (or long)
// gives other values.
TEST(IndicatorEdges, StochasticWindowIncludesItsOldestCandle) {
  auto input = NewCandleSeries(16);
  auto s = stochastic::NewStochastic(5, 3, {stochastic::WithValueSeries(NewValueSeries(16), NewValueSeries(16))});
  struct Case {
    int high, low, close;
    const char* want_k;
  };
  const Case cases[] = {
      {110, 90, 100, "sNaN"},
      {105, 95, 100, "sNaN"},
      {104, 96, 100, "sNaN"},
      {103, 97, 100, "sNaN"},
      {102, 98, 101, "55.00"},  // (101 - 90) / (110 - 90) x 100 (Python decimal: 55.00); four candles: 62.5
      {101, 99, 102, "70.0"},   // (102 - 95) / (105 - 95) x 100 (Python decimal: 70.0); six candles: 60
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("candle " + std::to_string(++n));
    input->Add(Bar(c.high, c.low, c.close));
    EXPECT_EQ(Print(s.Calc(*input, 0).K), c.want_k);
  }
}

TEST(IndicatorEdges, BollingerOverAConstantSeries) {
  auto input = NewValueSeries(8);
  auto basis = NewValueSeries(8), upper = NewValueSeries(8), lower = NewValueSeries(8);
  auto b = bollinger::NewBollinger(3, {bollinger::WithValueSeries(basis, upper, lower)});
  bollinger::Bands r;
  for (int i = 0; i < 4; ++i) {
    input->Add(FromInt(5));
    r = b.Calc(*input, 0);
  }
  EXPECT_TRUE(num::Eq(r.Basis, FromInt(5)));
  EXPECT_TRUE(num::Eq(r.Upper, r.Basis));
  EXPECT_TRUE(num::Eq(r.Lower, r.Basis));
  EXPECT_TRUE(num::Eq(r.Bandwidth, num::Zero()));
  EXPECT_TRUE(num::IsNaN(r.PercentB));
  EXPECT_EQ(basis->Length(), 4);  // one value per call, warm-up included
  EXPECT_EQ(Print(upper->Get(3)), "sNaN");
}

TEST(IndicatorEdges, OBVRunningTotal) {
  auto input = NewCandleSeries(8);
  auto out = NewValueSeries(4);
  auto o = obv::NewOBV({obv::WithValueSeries(out)});
  const std::vector<market::Candle> bars = {Bar(10, 10, 10, 5), Bar(11, 11, 11, 6), Bar(11, 11, 11, 7),
                                            Bar(9, 9, 9, 8)};
  EXPECT_EQ(Texts(StreamCandles(*input, out, bars, [&] { o.Calc(*input, 0); })),
            (std::vector<std::string>{"sNaN", "6", "6", "-2"}));
}

TEST(IndicatorEdges, MACDSignalWaitsForValidLines) {
  auto line = NewValueSeries(8), signal = NewValueSeries(8), hist = NewValueSeries(8);
  auto m = macd::NewMACD(2, 3, 3, {macd::WithValueSeries(line, signal, hist)});
  auto got_signal = StreamCloses(Ints({1, 3, 2, 5, 4, 6, 8, 7}), [&](ValueSeries& in) { m.Calc(in, 0); }, signal);
  const auto got_line = Texts(Chrono(*line, 8));
  // The slow EMA needs 3 values: lines from call 3; the signal needs 3 lines.
  EXPECT_EQ(got_line[1], "NaN");
  EXPECT_NE(got_line[2], "NaN");
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(num::IsNaN(num::FromString(got_signal[i]))) << i;
  EXPECT_FALSE(num::IsNaN(num::FromString(got_signal[4])));
  EXPECT_EQ(Texts(Chrono(*hist, 8)).size(), 8U);
}

TEST(IndicatorEdges, NonPositiveLengthsNeitherStopNorHang) {
  auto input = NewValueSeries(4);
  auto candles = NewCandleSeries(4);
  for (int i = 0; i < 3; ++i) {
    input->Add(FromInt(i));
    candles->Add(Bar(3, 1, 2));
  }
  auto r = rma::NewRMA(0);
  auto e = ema::NewEMA(-1);
  auto m = ma::NewMA(0);
  auto rs = rsi::NewRSI(0);
  auto a = atr::NewATR(0);
  auto st = stochastic::NewStochastic(0, 0, {stochastic::WithValueSeries(NewValueSeries(2), NewValueSeries(2))});
  auto ar = aroon::NewAroon(0);
  auto vw = vwap::NewVWAP(0);
  EXPECT_TRUE(num::IsNaN(r.Calc(*input, 0)));
  EXPECT_TRUE(num::IsNaN(r.CalcValue(FromInt(1))));
  EXPECT_TRUE(num::IsNaN(e.Calc(*input, 0)));
  EXPECT_TRUE(num::IsNaN(m.Calc(*input, 0)));
  EXPECT_TRUE(num::IsNaN(rs.Calc(*input)));
  EXPECT_TRUE(num::IsNaN(a.Calc(*candles, 0)));
  EXPECT_TRUE(num::IsNaN(st.Calc(*candles, 0).K));
  EXPECT_TRUE(num::IsNaN(ar.Calc(*candles).Up));
  EXPECT_TRUE(num::IsNaN(vw.Calc(*candles, 0)));
}

}  // namespace
}  // namespace ta

namespace ta {
namespace {

// MA and Sum keep a running total of their window between calls; whatever
// the pattern of calls, each result must be the window folded with num::Add
// from the oldest value, as a fresh indicator computes it. The series mix
// two-decimal prices (the running total serves them), long values whose sums
// round, prices at other exponents, NaN and cancelling values; the calls
// skip additions, repeat, change the offset, and move to another series.
TEST(IndicatorEdges, MovingSumsEqualTheWindowFoldedWhateverTheCalls) {
  std::mt19937_64 rng(20261218);
  const auto below = [&rng](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  const auto price = [&](int decimals, int digits) {
    std::string text = std::to_string(1 + rng() % 9);
    for (int k = 1; k < digits; ++k) text += static_cast<char>('0' + below(10));
    if (decimals > 0) text.insert(text.size() - static_cast<std::size_t>(std::min(decimals, digits - 1)), ".");
    return num::FromString((below(5) == 0 ? "-" : "") + text);
  };
  const auto fold = [](const ValueSeries& in, std::int64_t offset, std::int64_t length) {
    Num s = num::Zero();
    for (std::int64_t i = offset + length - 1; i >= offset; --i) s = num::Add(s, in.Get(i));
    return s;
  };
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    const std::int64_t length = 1 + below(12);
    ValueSeries a(length + 3), b(length + 3);
    auto ma = ma::NewMA(length);
    auto sum = sum::NewSum(length);
    const ValueSeries* input = &a;
    std::int64_t offset = 0;
    // Mostly short prices; some rounds with 16 to 18 digit values.
    const int digits = below(4) == 0 ? 16 + below(3) : 3 + below(5);
    for (int step = 0; step < 60; ++step) {
      const int r = below(30);
      Num x;
      if (r < 22) {
        x = price(2, digits);
      } else if (r < 24) {
        x = price(below(4), digits);
      } else if (r < 25) {
        x = num::NaN();
      } else if (r < 27 && a.Length() > 0) {
        x = num::Negate(a.Latest());
      } else {
        x = price(2, 18);
      }
      a.Add(x);
      b.Add(price(2, digits));
      switch (below(12)) {
        case 0: continue;  // no call after this addition
        case 1: offset = below(2); break;
        case 2: input = input == &a ? &b : &a; break;
        default: break;
      }
      for (int calls = below(8) == 0 ? 2 : 1; calls > 0; --calls) {
        SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step) + " offset " +
                     std::to_string(offset) + " length " + std::to_string(length) + ": " + input->String());
        const Num m = ma.Calc(*input, offset);
        const Num s = sum.Calc(*input, offset);
        if (input->Length() < offset + length) {
          EXPECT_EQ(Print(m), "sNaN");
          EXPECT_EQ(Print(s), "sNaN");
          continue;
        }
        const Num want = fold(*input, offset, length);
        EXPECT_EQ(Print(s), Print(want));
        EXPECT_EQ(Print(m), Print(num::Div(want, FromInt(length))));
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 10000);
}

}  // namespace
}  // namespace ta
