// Indicator updates on decimals: one Calc per new candle for every indicator,
// and SMA/EMA over 1,000,000 candles next to the same algorithms on double.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "trading_lib/ta/adx/adx.hpp"
#include "trading_lib/ta/aroon/aroon.hpp"
#include "trading_lib/ta/atr/atr.hpp"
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

namespace {

constexpr std::size_t kDistinct = 4096;  // candles cycled through
constexpr std::int64_t kMillion = 1'000'000;
constexpr std::int64_t kLength = 20;

struct Bar {
  double open, high, low, close, vol;
};

// A random walk of prices with two decimals and volumes with three.
const std::vector<Bar>& Bars() {
  static const std::vector<Bar> bars = [] {
    std::mt19937_64 rng(20261217);
    std::uniform_int_distribution<int> step(-150, 150), wick(0, 100), vol(0, 100000);
    std::vector<Bar> out;
    std::int64_t close = 10000;
    for (std::size_t i = 0; i < kDistinct; ++i) {
      const std::int64_t o = close;
      const std::int64_t c = std::max<std::int64_t>(1, o + step(rng));
      const std::int64_t h = std::max(o, c) + wick(rng);
      const std::int64_t l = std::max<std::int64_t>(0, std::min(o, c) - wick(rng));
      out.push_back({o / 100.0, h / 100.0, l / 100.0, c / 100.0, vol(rng) / 1000.0});
      close = c;
    }
    return out;
  }();
  return bars;
}

num::Num Cents(double x, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, x);
  return num::FromString(buf);
}

const std::vector<market::Candle>& Candles() {
  static const std::vector<market::Candle> candles = [] {
    std::vector<market::Candle> out;
    for (const auto& b : Bars()) {
      market::Candle c;
      c.Open = Cents(b.open, 2);
      c.High = Cents(b.high, 2);
      c.Low = Cents(b.low, 2);
      c.Close = Cents(b.close, 2);
      c.Vol = Cents(b.vol, 3);
      out.push_back(c);
    }
    return out;
  }();
  return candles;
}

// One Calc per iteration after adding the next close to a value series.
template <class Calc>
void OverCloses(benchmark::State& state, Calc calc) {
  const auto& candles = Candles();
  ta::ValueSeries input(4 * kLength);
  std::size_t i = 0;
  for (auto _ : state) {
    input.Add(candles[i].Close);
    benchmark::DoNotOptimize(calc(input));
    if (++i == candles.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Calc>
void OverCandles(benchmark::State& state, Calc calc) {
  const auto& candles = Candles();
  ta::CandleSeries input(4 * kLength);
  std::size_t i = 0;
  for (auto _ : state) {
    input.Add(candles[i]);
    benchmark::DoNotOptimize(calc(input));
    if (++i == candles.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- one update per candle, every indicator (lengths 20, MACD 12/26/9) ----

void BM_Update_Sum(benchmark::State& s) {
  auto x = ta::sum::NewSum(kLength);
  OverCloses(s, [&](const ta::ValueSeries& in) { return x.Calc(in, 0); });
}
void BM_Update_MA(benchmark::State& s) {
  auto x = ta::ma::NewMA(kLength, {ta::ma::WithValueSeries(ta::NewValueSeries(kLength))});
  OverCloses(s, [&](const ta::ValueSeries& in) { return x.Calc(in, 0); });
}
void BM_Update_RMA(benchmark::State& s) {
  auto x = ta::rma::NewRMA(kLength);
  OverCloses(s, [&](const ta::ValueSeries& in) { return x.Calc(in, 0); });
}
void BM_Update_EMA(benchmark::State& s) {
  auto x = ta::ema::NewEMA(kLength, {ta::ema::WithValueSeries(ta::NewValueSeries(kLength))});
  OverCloses(s, [&](const ta::ValueSeries& in) { return x.Calc(in, 0); });
}
void BM_Update_StdDev(benchmark::State& s) {
  auto x = ta::stddev::NewStdDev(kLength);
  OverCloses(s, [&](const ta::ValueSeries& in) { return x.Calc(in, 0); });
}
void BM_Update_Bollinger(benchmark::State& s) {
  auto x = ta::bollinger::NewBollinger(kLength);
  OverCloses(s, [&](const ta::ValueSeries& in) { return x.Calc(in, 0).Bandwidth; });
}
void BM_Update_MACD(benchmark::State& s) {
  auto x = ta::macd::NewMACD(12, 26, 9);
  OverCloses(s, [&](const ta::ValueSeries& in) { return x.Calc(in, 0).Hist; });
}
void BM_Update_RSI(benchmark::State& s) {
  auto x = ta::rsi::NewRSI(kLength);
  OverCloses(s, [&](const ta::ValueSeries& in) { return x.Calc(in); });
}
void BM_Update_ROC(benchmark::State& s) {
  auto x = ta::roc::NewROC(kLength);
  OverCloses(s, [&](const ta::ValueSeries& in) { return x.Calc(in, 0); });
}
void BM_Update_ATR(benchmark::State& s) {
  auto x = ta::atr::NewATR(kLength);
  OverCandles(s, [&](const ta::CandleSeries& in) { return x.Calc(in, 0); });
}
void BM_Update_ADX(benchmark::State& s) {
  auto x = ta::adx::NewADX(kLength);
  OverCandles(s, [&](const ta::CandleSeries& in) { return x.Calc(in, 0).ADX; });
}
void BM_Update_Aroon(benchmark::State& s) {
  auto x = ta::aroon::NewAroon(kLength);
  OverCandles(s, [&](const ta::CandleSeries& in) { return x.Calc(in).Up; });
}
void BM_Update_Stochastic(benchmark::State& s) {
  auto x = ta::stochastic::NewStochastic(kLength, 3, {ta::stochastic::WithValueSeries(ta::NewValueSeries(kLength),
                                                                                      ta::NewValueSeries(kLength))});
  OverCandles(s, [&](const ta::CandleSeries& in) { return x.Calc(in, 0).D; });
}
void BM_Update_OBV(benchmark::State& s) {
  auto x = ta::obv::NewOBV();
  OverCandles(s, [&](const ta::CandleSeries& in) { return x.Calc(in, 0); });
}
void BM_Update_VWAP(benchmark::State& s) {
  auto x = ta::vwap::NewVWAP(kLength);
  OverCandles(s, [&](const ta::CandleSeries& in) { return x.Calc(in, 0); });
}

BENCHMARK(BM_Update_Sum);
BENCHMARK(BM_Update_MA);
BENCHMARK(BM_Update_RMA);
BENCHMARK(BM_Update_EMA);
BENCHMARK(BM_Update_StdDev);
BENCHMARK(BM_Update_Bollinger);
BENCHMARK(BM_Update_MACD);
BENCHMARK(BM_Update_RSI);
BENCHMARK(BM_Update_ROC);
BENCHMARK(BM_Update_ATR);
BENCHMARK(BM_Update_ADX);
BENCHMARK(BM_Update_Aroon);
BENCHMARK(BM_Update_Stochastic);
BENCHMARK(BM_Update_OBV);
BENCHMARK(BM_Update_VWAP);

// ---- SMA and EMA over a million candles: decimals against double ----

// The same window store as the value series (2N slots, compacted once every
// N additions) and the same algorithms as ma and ema, on double.
class DoubleWindow {
 public:
  explicit DoubleWindow(std::int64_t capacity) : values_(2 * capacity), capacity_(capacity) {}
  void Add(double v) {
    values_[offset_ + length_] = v;
    if (length_ < capacity_) {
      ++length_;
    } else {
      ++offset_;
    }
    if (offset_ == capacity_) {
      std::copy(values_.begin() + capacity_, values_.end(), values_.begin());
      offset_ = 0;
    }
  }
  std::int64_t Length() const { return length_; }
  double Get(std::int64_t i) const { return values_[offset_ + length_ - 1 - i]; }

 private:
  std::vector<double> values_;
  std::int64_t offset_ = 0, length_ = 0, capacity_;
};

double DoubleSMA(const DoubleWindow& in, std::int64_t length) {
  if (in.Length() < length) return std::numeric_limits<double>::quiet_NaN();
  double sum = 0;
  for (std::int64_t i = length - 1; i >= 0; --i) sum += in.Get(i);
  return sum / static_cast<double>(length);
}

struct DoubleEMA {
  std::int64_t length;
  double alpha = 2.0 / (static_cast<double>(length) + 1);
  double prev = 0;
  bool seeded = false;
  double Calc(const DoubleWindow& in) {
    if (in.Length() < length) return std::numeric_limits<double>::quiet_NaN();
    if (!seeded) {
      double sum = 0;
      for (std::int64_t i = 0; i < length; ++i) sum += in.Get(i);
      prev = sum / static_cast<double>(length);
      seeded = true;
    } else {
      prev = alpha * in.Get(0) + (1 - alpha) * prev;
    }
    return prev;
  }
};

void BM_Million_SMA_Decimal(benchmark::State& state) {
  const auto& candles = Candles();
  for (auto _ : state) {
    ta::ValueSeries input(4 * kLength);
    auto out = ta::NewValueSeries(kLength);
    auto sma = ta::ma::NewMA(kLength, {ta::ma::WithValueSeries(out)});
    for (std::int64_t n = 0; n < kMillion; ++n) {
      input.Add(candles[static_cast<std::size_t>(n) % kDistinct].Close);
      benchmark::DoNotOptimize(sma.Calc(input, 0));
    }
  }
  state.SetItemsProcessed(state.iterations() * kMillion);
}

void BM_Million_SMA_Double(benchmark::State& state) {
  const auto& bars = Bars();
  for (auto _ : state) {
    DoubleWindow input(4 * kLength);
    DoubleWindow out(kLength);
    for (std::int64_t n = 0; n < kMillion; ++n) {
      input.Add(bars[static_cast<std::size_t>(n) % kDistinct].close);
      const double v = DoubleSMA(input, kLength);
      out.Add(v);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMillion);
}

void BM_Million_EMA_Decimal(benchmark::State& state) {
  const auto& candles = Candles();
  for (auto _ : state) {
    ta::ValueSeries input(4 * kLength);
    auto out = ta::NewValueSeries(kLength);
    auto ema = ta::ema::NewEMA(kLength, {ta::ema::WithValueSeries(out)});
    for (std::int64_t n = 0; n < kMillion; ++n) {
      input.Add(candles[static_cast<std::size_t>(n) % kDistinct].Close);
      benchmark::DoNotOptimize(ema.Calc(input, 0));
    }
  }
  state.SetItemsProcessed(state.iterations() * kMillion);
}

void BM_Million_EMA_Double(benchmark::State& state) {
  const auto& bars = Bars();
  for (auto _ : state) {
    DoubleWindow input(4 * kLength);
    DoubleWindow out(kLength);
    DoubleEMA ema{kLength};
    for (std::int64_t n = 0; n < kMillion; ++n) {
      input.Add(bars[static_cast<std::size_t>(n) % kDistinct].close);
      const double v = ema.Calc(input);
      out.Add(v);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetItemsProcessed(state.iterations() * kMillion);
}

BENCHMARK(BM_Million_SMA_Decimal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Million_SMA_Double)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Million_EMA_Decimal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Million_EMA_Double)->Unit(benchmark::kMillisecond);

}  // namespace
