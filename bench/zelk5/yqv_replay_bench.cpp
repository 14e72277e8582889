// One million one-minute candles through the strategy's candle processing
// (range recording, promotion, breakout checks, signals into a persister
// that keeps nothing) against the reference: the same candles only parsed
// into decimals. Both passes read the same records, built once.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "global/format.hpp"
#include "zelk5/yqv/strat/strat.hpp"

namespace {

using zelk5::yqv::strat::OHLCVRecord;
constexpr int kCandles = 1'000'000;

const std::vector<OHLCVRecord>& Candles() {
  static const std::vector<OHLCVRecord> out = [] {
    std::vector<OHLCVRecord> v;
    v.reserve(kCandles);
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<int> step(-1500, 1500);
    std::uniform_int_distribution<int> wick(0, 600);
    auto cents = [](long long x) { return global::Sprintf("%d.%02d", x / 100, x % 100); };
    long long price = 4'200'000;
    const std::int64_t start = 1'704'067'200;  // Monday 2024-01-01
    for (int i = 0; i < kCandles; ++i) {
      long long o = price;
      long long c = std::max(100LL, o + step(rng));
      long long h = std::max(o, c) + wick(rng);
      long long l = std::min(o, c) - wick(rng);
      v.push_back({.OpenTime = start + 60LL * i, .Open = cents(o), .High = cents(h), .Low = cents(l),
                   .Close = cents(c), .Volume = "1.250", .IsClosed = true});
      price = c;
    }
    return v;
  }();
  return out;
}

class NullPersister final : public zelk5::yqv::strat::Persister {
 public:
  global::Error CloseOpenTrade() override { return {}; }
  global::Result<std::uint64_t> InsertSignal(std::uint64_t, const zelk5::yqv::strat::Signal&,
                                            const global::Time&) override {
    return ++signals;
  }
  global::Result<std::uint64_t> InsertTrade(std::uint64_t, std::uint64_t, const zelk5::yqv::strat::Signal&,
                                           const std::string&, const global::Time&) override {
    return std::uint64_t{1};
  }
  global::Result<std::optional<zelk5::yqv::global::Trade>> LoadOpenTrade() override {
    return std::optional<zelk5::yqv::global::Trade>();
  }
  global::Result<std::uint64_t> UpsertRange(const zelk5::yqv::strat::rangeprovider::RangePtr&) override {
    return std::uint64_t{1};
  }
  std::uint64_t signals = 0;
};

void ParseOnly(benchmark::State& state) {
  const auto& candles = Candles();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& c : candles) {
      num::Num o = num::FromString(c.Open);
      num::Num h = num::FromString(c.High);
      num::Num l = num::FromString(c.Low);
      num::Num cl = num::FromString(c.Close);
      num::Num v = num::FromString(c.Volume);
      n += (o ? 1 : 0) + (h ? 1 : 0) + (l ? 1 : 0) + (cl ? 1 : 0) + (v ? 1 : 0);
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["candles/s"] = benchmark::Counter(kCandles, benchmark::Counter::kIsIterationInvariantRate);
}

void Replay(benchmark::State& state, const char* range_type) {
  const auto& candles = Candles();
  for (auto _ : state) {
    state.PauseTiming();
    zelk5::yqv::trigger::Trigger t;
    t.ID = 1;
    t.UserID = 1;
    t.AccountID = 1;
    t.RangeType = range_type;
    t.StartDay = "Monday";
    t.EndDay = "Monday";
    t.SelectedDays = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"};
    t.StartTime = "09:00";
    t.EndTime = "10:00";
    t.Market.Symbol = "BTC/USDT";
    t.Market.Base = "BTC";
    t.Timeframe.Value = 1;
    t.Timeframe.Unit = "m";
    zelk5::yqv::trigger::ApplyInsertDefaults(t);
    auto persister = std::make_shared<NullPersister>();
    clk::Fake clock(clk::FromUnix(candles.back().OpenTime + 60));
    auto s = zelk5::yqv::strat::YQVStrat::New(context::Background(), {.ID = 1, .UserID = 1}, t,
                                              {.persister = persister, .clock = &clock});
    state.ResumeTiming();
    for (const auto& c : candles) s->OnOHLCV(c, false);
    state.PauseTiming();
    state.counters["signals"] = static_cast<double>(persister->signals);
    s.reset();
    state.ResumeTiming();
  }
  state.counters["candles/s"] = benchmark::Counter(kCandles, benchmark::Counter::kIsIterationInvariantRate);
}

void ReplayWeekday(benchmark::State& state) { Replay(state, "weekday"); }
void ReplayMultiWeekday(benchmark::State& state) { Replay(state, "multi_weekday"); }

BENCHMARK(ParseOnly)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ReplayWeekday)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ReplayMultiWeekday)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
