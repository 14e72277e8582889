// 100,000 long breakout signals through the strategy's entry arithmetic:
// hard stop, target and size on decimals, the market's ticks and minimum,
// the notional and the entry group (market entry, stop-market and
// take-profit-market legs through the order builder), against the same
// arithmetic in Python's decimal module in the same run (yqv_sizing.py,
// which times its own loop; its figure is reported as manual time). Both
// passes read the same seeded signals, made once; both end with the same
// checksum line.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "global/format.hpp"
#include "plugin_common/datasrc/exchange/order_builder.hpp"
#include "zelk5/yqv/strat/sizing.hpp"

namespace {

namespace strat = zelk5::yqv::strat;
constexpr int kSignals = 100'000;

struct Input {
  std::string top, bottom, close;
};

const std::vector<Input>& Inputs() {
  static const std::vector<Input> out = [] {
    std::vector<Input> v;
    v.reserve(kSignals);
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> base(2'000'000, 7'000'000);  // cents
    std::uniform_int_distribution<int> height(500, 90'000);
    std::uniform_int_distribution<int> beyond(1, 20'000);
    auto cents = [](long long x) { return global::Sprintf("%d.%02d", x / 100, x % 100); };
    for (int i = 0; i < kSignals; ++i) {
      long long bottom = base(rng);
      long long top = bottom + height(rng);
      v.push_back({cents(top), cents(bottom), cents(top + beyond(rng))});
    }
    return v;
  }();
  return out;
}

// The trigger and market of every signal.
constexpr const char* kPriceTick = "0.5";
constexpr const char* kQtyTick = "0.0001";
constexpr const char* kMinQty = "0.001";

zelk5::yqv::trigger::Trigger Trigger() {
  zelk5::yqv::trigger::Trigger t;
  t.ID = 7;
  t.HardStopMultiple = 1;
  t.TpMultiple = 2;
  t.RiskAmount = 100;
  t.Market.Symbol = "BTC-USD";
  t.Market.AssetType = "spot";
  t.Market.PriceTick = kPriceTick;
  t.Market.QuantityTick = kQtyTick;
  t.Market.MinQuantity = kMinQty;
  return t;
}

struct Parsed {
  num::Num top, bottom, close;
};

// One pass over every signal; the checksum line of the last group, as the
// Python reference prints it.
std::string Pass(const zelk5::yqv::trigger::Trigger& t, const std::vector<Parsed>& in, bool groups) {
  // What a strategy reads once when it is built.
  const strat::Multiples k = strat::Multiples::Of(t);
  const strat::MarketTicks ticks = strat::MarketTicks::Of(t.Market);
  const rec::Shared<plugin_common::trading::Market> market(t.Market);
  auto range = std::make_shared<strat::rangeprovider::Range>();
  int placed = 0;
  std::vector<plugin_common::exchange::CreateOrderParams> last;
  std::string notional;
  for (std::size_t n = 0; n < in.size(); ++n) {
    range->Top = in[n].top;
    range->Bottom = in[n].bottom;
    num::Num h = num::Abs(num::Sub(in[n].top, in[n].bottom));
    num::Num stop = strat::CalcHardSlPrice(k, range, true, false, h);
    num::Num target = strat::CalcTPPrice(k, t.TpFromClose, range, true, false, h, in[n].close);
    num::Num size = strat::CalcPosSize(k, in[n].close, stop);
    strat::EntryPlan plan = strat::PlanEntry(ticks, size, stop, target, in[n].close);
    if (plan.belowMinimum) continue;
    if (!groups) {
      last.assign(3, {});
      last[0].Quantity = strat::PlainText(plan.quantity);
      last[1].StopPrice = strat::PlainText(plan.stop);
      last[2].TakeProfitPrice = strat::PlainText(plan.target);
      notional = strat::PlainText(plan.notional);
      ++placed;
      continue;
    }
    auto builder = plugin_common::exchange::NewOrder(market, "buy");
    builder.Market(strat::PlainText(plan.quantity))
        .GroupID(strat::GroupIDFor(t.ID, 1704067200000LL + 60000LL * static_cast<long long>(n)))
        .WithStopLoss(strat::PlainText(plan.stop))
        .WithTakeProfit(strat::PlainText(plan.target));
    auto group = builder.TakeGroup();
    if (!group.ok()) continue;
    last = std::move(*group);
    notional = strat::PlainText(plan.notional);
    ++placed;
  }
  if (last.size() != 3) return "no group";
  return global::Sprintf("%d %s %s %s %s", placed, std::string(last[0].Quantity), std::string(last[1].StopPrice),
                         std::string(last[2].TakeProfitPrice), notional);
}

std::vector<Parsed> ParseAll() {
  std::vector<Parsed> out;
  out.reserve(Inputs().size());
  for (const auto& i : Inputs()) {
    out.push_back({num::FromString(i.top), num::FromString(i.bottom), num::FromString(i.close)});
  }
  return out;
}

std::string& CppChecksum() {
  static std::string sum;
  return sum;
}

// range(0): 1 with the order groups, 0 for the arithmetic alone.
void BM_StrategySizing(benchmark::State& state) {
  const auto t = Trigger();
  const std::vector<Parsed> in = ParseAll();
  std::string sum;
  for (auto _ : state) {
    sum = Pass(t, in, state.range(0) == 1);
    benchmark::DoNotOptimize(sum);
  }
  CppChecksum() = sum;
  state.SetLabel(sum);
  state.SetItemsProcessed(state.iterations() * kSignals);
}

void BM_PythonDecimal(benchmark::State& state) {
  const std::string path = "/tmp/yqv_sizing_" + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream f(path);
    for (const auto& i : Inputs()) f << i.top << " " << i.bottom << " " << i.close << "\n";
  }
  const std::string cmd = std::string("python3 ") + YQV_BENCH_DIR + "/yqv_sizing.py " + path + " " + kPriceTick +
                          " " + kQtyTick + " " + kMinQty + " 1 2 100" + (state.range(0) == 1 ? "" : " arithmetic");
  std::string sum;
  for (auto _ : state) {
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (pipe == nullptr) {
      state.SkipWithError("python3 did not start");
      break;
    }
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    if (::pclose(pipe) != 0) {
      state.SkipWithError("the reference failed");
      break;
    }
    std::istringstream lines(out);
    std::string seconds;
    std::getline(lines, seconds);
    std::getline(lines, sum);
    state.SetIterationTime(std::stod(seconds));
  }
  std::remove(path.c_str());
  if (!CppChecksum().empty() && sum != CppChecksum()) state.SkipWithError(("checksums differ: " + sum).c_str());
  state.SetLabel(sum);
  state.SetItemsProcessed(state.iterations() * kSignals);
}

// Each C++ pass runs just before its reference, which checks its checksum.
BENCHMARK(BM_StrategySizing)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PythonDecimal)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_StrategySizing)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PythonDecimal)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace
