// RSI 14 over 100,000 candles: through a running pipe (a source emitting
// candle envelopes, the indicator node, a counting sink) against the
// indicator library's RSI on the same closes, one Calc per close.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "apps/datapipes/framework/envelope/envelope.hpp"
#include "apps/datapipes/framework/executer/executer.hpp"
#include "apps/datapipes/framework/nodes/market.hpp"
#include "context/context.hpp"
#include "trading_lib/ta/rsi/rsi.hpp"
#include "trading_lib/ta/series.hpp"

namespace {

using datapipes::Value;
using namespace datapipes::executer;

constexpr int kCandles = 100'000;

const std::vector<std::string>& Closes() {
  static const std::vector<std::string> closes = [] {
    std::mt19937 rng(7);
    std::vector<std::string> out;
    std::int64_t cents = 10'000'00;
    for (int i = 0; i < kCandles; ++i) {
      cents += static_cast<std::int64_t>(rng() % 2001) - 1000;
      out.push_back(std::to_string(cents / 100) + "." + std::to_string(100 + cents % 100).substr(1));
    }
    return out;
  }();
  return closes;
}

void BM_PipeRSI14(benchmark::State& state) {
  std::vector<Value> candles;
  for (const auto& c : Closes()) {
    auto rec = datapipes::nodes::CandleValue(0, c, c, c, c, "1");
    candles.emplace_back(datapipes::NewEnvelope(rec.RecordRef(), {{"symbol", "BTCUSDT"}}));
  }
  for (auto _ : state) {
    std::atomic<int> seen{0};
    std::promise<void> all_seen;
    auto ex = NewExecuterImpl({});
    auto src = std::make_unique<Node>("src", 1, "src");
    src->SetProcessor(std::make_shared<FuncProcessor>([&](const context::Context&, Node& n) {
      for (const auto& v : candles) n.Emit("out", v);
      return global::Error{};
    }));
    src->AddOutput("out", {PortConnection{"rsi", "input"}});
    auto rsi = std::make_unique<Node>("rsi", 1, "indicator");
    rsi->AddInput("input").AddOutput("output", {PortConnection{"sink", "in"}});
    rsi->SetProcessor(std::make_shared<datapipes::nodes::IndicatorProcessor>(
        datapipes::nodes::IndicatorConfig{"rsi", 14, "close"}));
    auto sink = std::make_unique<Node>("sink", 1, "sink");
    sink->AddInput("in").SetProcessor(std::make_shared<FuncProcessor>([&](const context::Context&, Node&) {
      // The last result ends the pass; the waiting thread sleeps till then
      // instead of taking CPU from the pipe.
      if (seen.fetch_add(1, std::memory_order_relaxed) + 1 == kCandles - 13) all_seen.set_value();
      return global::Error{};
    }));
    ex->AddNode(std::move(src));
    ex->AddNode(std::move(rsi));
    ex->AddNode(std::move(sink));
    if (ex->Execute()) state.SkipWithError("execute failed");
    all_seen.get_future().wait();
    ex->Stop();
  }
  state.SetItemsProcessed(state.iterations() * kCandles);
}
BENCHMARK(BM_PipeRSI14)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LibraryRSI14(benchmark::State& state) {
  for (auto _ : state) {
    auto series = ta::NewValueSeries(64);
    auto rsi = ta::rsi::NewRSI(14);
    num::Num last;
    for (const auto& c : Closes()) {
      series->Add(num::FromString(c));
      last = rsi.Calc(*series);
    }
    benchmark::DoNotOptimize(last);
  }
  state.SetItemsProcessed(state.iterations() * kCandles);
}
BENCHMARK(BM_LibraryRSI14)->Unit(benchmark::kMillisecond);

// The indicator's own arithmetic, without the pipe around it.
void BM_IndicatorRSI14(benchmark::State& state) {
  for (auto _ : state) {
    datapipes::nodes::IndicatorProcessor p(datapipes::nodes::IndicatorConfig{"rsi", 14, "close"});
    for (const auto& c : Closes()) benchmark::DoNotOptimize(p.Add(c));
  }
  state.SetItemsProcessed(state.iterations() * kCandles);
}
BENCHMARK(BM_IndicatorRSI14)->Unit(benchmark::kMillisecond);

}  // namespace
