// Fills into positions: AggregateExecutions on exact decimals against the
// same pass over doubles (group by market, sort by time, follow the signed
// quantity, split through zero, reopen within the window), over 1,000,000
// fills on 1,000 markets, a fifth of which cross zero, window on.
//
//   bench_journal --benchmark_min_time=1x
//
// fills/s is the figure; the ratio of the two in one run is the goal.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "apps/journal/aggregate.hpp"

namespace {

using journal::types::Decimal;
using journal::types::Execution;
using namespace std::chrono_literals;

constexpr int kFills = 1'000'000;
constexpr int kMarkets = 1'000;
constexpr auto kWindow = std::chrono::nanoseconds(90min);

// Per market: buys and sells that return to flat; every fifth market sells
// more than it holds, so its fills cross zero.
const std::vector<Execution>& Fills() {
  static const std::vector<Execution> kFillsList = [] {
    std::vector<Execution> out;
    out.reserve(kFills);
    const global::Time t0 = global::Time::FromUnix(1'700'000'000);
    const std::string prices[] = {"100.5", "101.25", "99.75", "100.125"};
    for (int i = 0; i < kFills; ++i) {
      const int m = i % kMarkets;
      const int step = i / kMarkets;
      Execution e;
      e.ID = static_cast<std::uint64_t>(i + 1);
      e.UserID = 1;
      e.AccountLabel = m % 2 ? "main" : "main:sub1";
      e.Symbol = "SYM" + std::to_string(m);
      e.AssetType = "spot";
      // Flat markets: buy 1.5, sell 1.5. Crossing markets: buy 3, sell 4.5,
      // buy 3, sell 1.5 (3, -1.5, 1.5, 0).
      static const char* const kFlat[] = {"1.5", "1.5", "1.5", "1.5"};
      static const char* const kCross[] = {"3", "4.5", "3", "1.5"};
      e.Side = step % 2 == 0 ? "buy" : "sell";
      e.Amount = *Decimal::Parse(m % 5 == 0 ? kCross[step % 4] : kFlat[step % 4]);
      e.Price = *Decimal::Parse(prices[step % 4]);
      e.Fee = *Decimal::Parse("0.013");
      // 37 minutes apart, and a pause of 3 hours before every eighth fill:
      // some re-entries fall inside the window, some outside.
      e.ExecutedAt = t0.Add(std::chrono::minutes(step * 37 + (step / 8) * 180));
      out.push_back(std::move(e));
    }
    return out;
  }();
  return kFillsList;
}

// The same fills with double amounts, prices and fees.
struct DFill {
  int idx;
  std::uint64_t id;
  std::string key;
  bool sell;
  double price, amount, fee;
  std::int64_t t;
};

const std::vector<DFill>& DoubleFills() {
  static const std::vector<DFill> kList = [] {
    std::vector<DFill> out;
    out.reserve(kFills);
    int i = 0;
    for (const Execution& e : Fills()) {
      out.push_back({i++, e.ID, e.AccountLabel + "|" + e.Symbol + "|" + e.AssetType + "|" + e.AssetAddress,
                     e.Side == "sell", std::stod(e.Price.String()), std::stod(e.Amount.String()),
                     std::stod(e.Fee.String()), e.ExecutedAt.UnixNano()});
    }
    return out;
  }();
  return kList;
}

struct DPos {
  bool closed = false;
  std::int64_t opened = 0, closed_at = 0;
  double qty = 0, avg_entry = 0, avg_exit = 0, pnl = 0, fees = 0;
  bool shorted = false;
};

struct DAcc {
  int idx = -1;
  double ea = 0, eq = 0, xa = 0, xq = 0, fee = 0;
};

// The reference: the aggregation's steps on doubles.
std::size_t DoublePass(const std::vector<DFill>& fills, std::int64_t window) {
  std::map<std::string, std::vector<int>> groups;
  for (const DFill& f : fills) groups[f.key].push_back(f.idx);
  std::vector<DPos> pos;
  std::vector<int> assign(fills.size(), -1);
  for (auto& [key, order] : groups) {
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return fills[a].t != fills[b].t ? fills[a].t < fills[b].t : fills[a].id < fills[b].id;
    });
    double q = 0;
    DAcc acc, last;
    bool open = false, have_last = false;
    auto sign = [](double v) { return (v > 0) - (v < 0); };
    auto add = [&](const DFill& f, double a, bool opening) {
      if (opening) acc.ea += a, acc.eq += a * f.price;
      else acc.xa += a, acc.xq += a * f.price;
      if (f.amount != 0) acc.fee += f.fee * (a / f.amount);
    };
    auto finish = [&](bool closing, std::int64_t t) {
      DPos& p = pos[acc.idx];
      p.closed = closing;
      if (closing) p.closed_at = t;
      if (acc.ea != 0) p.qty = closing ? acc.ea : acc.ea - acc.xa, p.avg_entry = acc.eq / acc.ea;
      if (acc.xa != 0) {
        p.avg_exit = acc.xq / acc.xa;
        const double d = p.shorted ? p.avg_entry - p.avg_exit : p.avg_exit - p.avg_entry;
        p.pnl = d * acc.xa - acc.fee;
      }
      p.fees = acc.fee;
    };
    auto start = [&](const DFill& f, int c) {
      if (window > 0 && have_last && pos[last.idx].closed && f.t - pos[last.idx].closed_at >= 0 &&
          f.t - pos[last.idx].closed_at <= window) {
        pos[last.idx].closed = false;
        acc = last;
        return;
      }
      pos.push_back({.opened = f.t, .shorted = c < 0});
      acc = DAcc{.idx = static_cast<int>(pos.size()) - 1};
    };
    for (int i : order) {
      const DFill& f = fills[i];
      const double s = f.sell ? -f.amount : f.amount;
      const double q2 = q + s;
      const int b = sign(q), c = sign(q2);
      if (b == 0 && c != 0) {
        start(f, c), add(f, f.amount, true), assign[i] = acc.idx, have_last = false, open = true;
      } else if (b != 0 && c == 0) {
        add(f, f.amount, false), assign[i] = acc.idx, finish(true, f.t), last = acc, have_last = true, open = false;
      } else if (b != 0 && c == b) {
        add(f, f.amount, sign(s) == b), assign[i] = acc.idx;
      } else if (b != 0 && c == -b) {
        const double p = std::abs(q);
        add(f, p, false), assign[i] = acc.idx, finish(true, f.t), last = acc, have_last = true;
        start(f, c), add(f, f.amount - p, true), have_last = false, open = true;
      }
      q = q2;
    }
    if (open) finish(false, 0);
  }
  return pos.size();
}

void BM_AggregateExactDecimal(benchmark::State& state) {
  const auto& fills = Fills();
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = journal::AggregateExecutions(fills, kWindow);
    if (!r.ok()) state.SkipWithError("aggregation failed");
    n = r.ok() ? r->positions.size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["positions"] = static_cast<double>(n);
  state.counters["fills/s"] = benchmark::Counter(static_cast<double>(kFills), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_AggregateDoubleReference(benchmark::State& state) {
  const auto& fills = DoubleFills();
  std::size_t n = 0;
  for (auto _ : state) {
    n = DoublePass(fills, kWindow.count());
    benchmark::DoNotOptimize(n);
  }
  state.counters["positions"] = static_cast<double>(n);
  state.counters["fills/s"] = benchmark::Counter(static_cast<double>(kFills), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_AggregateDoubleReference)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AggregateExactDecimal)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
