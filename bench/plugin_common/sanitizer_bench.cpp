// The candle sanitizer on one batch of 100,000 one-minute candles in random
// order, next to std::sort of the same batch by open time: the sort is the
// bulk of the sanitizer's work, so the ratio shows what the rest (dropping
// repeats, copying the survivors, keeping the history) costs.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "plugin_common/trading/utils/ohlcv_sanitizer.hpp"

namespace {

namespace trading = plugin_common::trading;

constexpr std::size_t kCandles = 100'000;

// Distinct one-minute candles with prices as venues write them, shuffled
// once with a fixed seed.
const std::vector<trading::OHLCVRecord>& Shuffled() {
  static const std::vector<trading::OHLCVRecord> batch = [] {
    std::mt19937_64 rng(20261218);
    std::uniform_int_distribution<int> step(-150, 150), wick(0, 100), vol(0, 10'000'000);
    auto price = [](std::int64_t cents) {
      return std::to_string(cents / 100) + "." + std::to_string(100 + cents % 100).substr(1);
    };
    std::vector<trading::OHLCVRecord> out;
    out.reserve(kCandles);
    std::int64_t close = 6'500'000;
    for (std::size_t i = 0; i < kCandles; ++i) {
      const std::int64_t o = close;
      const std::int64_t c = std::max<std::int64_t>(100, o + step(rng));
      out.push_back(trading::OHLCVRecord{.OpenTime = 1'700'000'000 + static_cast<std::int64_t>(i) * 60,
                                         .Open = price(o),
                                         .High = price(std::max(o, c) + wick(rng)),
                                         .Low = price(std::max<std::int64_t>(1, std::min(o, c) - wick(rng))),
                                         .Close = price(c),
                                         .Volume = price(vol(rng)),
                                         .IsClosed = true});
      close = c;
    }
    std::shuffle(out.begin(), out.end(), rng);
    return out;
  }();
  return batch;
}

trading::Timeframe OneMinute() {
  trading::Timeframe tf;
  tf.Value = 1;
  tf.Unit = trading::Unit(trading::Unit::kMinute);
  return tf;
}

void BM_SanitizeBatch(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<trading::OHLCVRecord> batch = Shuffled();
    trading::utils::OHLCVSanitizer sanitizer(OneMinute());
    state.ResumeTiming();
    auto out = sanitizer.SanitizeBatch(batch);
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    if (!out.ok() || out->size() != kCandles) state.SkipWithError("sanitizer lost candles");
    out = std::vector<trading::OHLCVRecord>{};  // freed outside the timing
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCandles));
}
BENCHMARK(BM_SanitizeBatch)->Unit(benchmark::kMillisecond);

void BM_StdSortByOpenTime(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<trading::OHLCVRecord> batch = Shuffled();
    state.ResumeTiming();
    std::sort(batch.begin(), batch.end(),
              [](const trading::OHLCVRecord& a, const trading::OHLCVRecord& b) { return a.OpenTime < b.OpenTime; });
    benchmark::DoNotOptimize(batch);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCandles));
}
BENCHMARK(BM_StdSortByOpenTime)->Unit(benchmark::kMillisecond);

}  // namespace
