// The recording engine's delivery and the proxy data source's reads, each
// against its own floor in the same run:
//   Deliver/Engine      one live one-minute candle of a proxy handed to 1,000
//                       subscribers (500 on the 1m key, 500 on the 5m key,
//                       through its stitcher), every queue drained after each
//                       candle, against
//   Deliver/Queues      the same item pushed into 1,000 bounded queues of 100
//                       and drained the same way.
//   GetOHLCV/Source     "getOHLCV" 1h with limit 500 through ProxyDataSource
//                       over a store of 30 days of minutes, against
//   GetOHLCV/Store      GetAggregatedCandles for the same window and limit.
// The proxy's own task waits in a back-off on a clock that never moves, so
// the benchmark thread is the only one delivering.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "apps/market_proxy/datasource.hpp"
#include "apps/market_proxy/engine.hpp"
#include "apps/market_proxy/storage.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"
#include "scheduler/scheduler.hpp"

namespace {

using market_proxy::Candle;

constexpr std::int64_t k2024 = 1'704'067'200;
constexpr std::int64_t kDays = 30;
constexpr int kSubscribers = 1000;

class Env {
 public:
  Env() {
    logging::SetTerminalOutput(false);
    dir_ = std::filesystem::temp_directory_path() / ("bench-mpe-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto h = db::Open({.dialect = db::Dialect::kSQLite,
                       .dsn = (dir_ / "sched.db").string() + std::string(db::kSQLiteParams),
                       .max_open = 4,
                       .max_idle = 4});
    sched_db_ = *h;
    sched_ = scheduler::NewScheduler(sched_db_, {}, {.clock = &clock_, .workers = 1});
    store_ = std::make_unique<market_proxy::Storage>(market_proxy::StorageOptions{
        .path = (dir_ / "mp.duckdb").string(),
        .data_dir = dir_.string(),
        .scheduler = sched_.get(),
        .broadcast = [](std::string_view, const json::Value&) {},
        .clock = &clock_,
    });
    (void)store_->WaitReady(context::Background());
    for (std::int64_t m = 0; m < kDays * 1440; ++m) {
      const std::string p = std::to_string(40'000 + m % 997) + ".5";
      store_->QueueCandle({.Symbol = "BTC", .OpenTime = k2024 + m * 60, .Open = p, .High = p, .Low = p, .Close = p,
                           .Volume = "1.25"});
    }
    store_->Flush();
    engine_ = std::make_unique<market_proxy::Engine>(market_proxy::EngineOptions{
        .storage = store_.get(),
        .clock = &clock_,
        .broadcast = [](std::string_view, const json::Value&) {},
        .load_configs = [] { return global::Result<std::vector<market_proxy::Config>>(std::vector<market_proxy::Config>{}); },
    });
    market_proxy::Config c;
    c.ID = 1;
    c.Symbol = "BTC";
    c.ConnectionID = 1;  // no data-source manager here: every fetch fails and the task waits
    c.Market.Instrument.Symbol = "BTC-USD";
    c.StartDate = global::Time::FromUnix(k2024);
    c.Enabled = true;
    (void)engine_->AddProxy(c);
    clock_.WaitForSleepers(1);
  }
  ~Env() {
    engine_.reset();
    store_.reset();
    sched_.reset();
    sched_db_.Close();
    std::filesystem::remove_all(dir_);
  }

  clk::Fake clock_{clk::FromUnix(k2024 + kDays * 86'400)};
  std::filesystem::path dir_;
  db::DB sched_db_;
  std::unique_ptr<scheduler::Scheduler> sched_;
  std::unique_ptr<market_proxy::Storage> store_;
  std::unique_ptr<market_proxy::Engine> engine_;
};

Env& E() {
  static Env env;
  return env;
}

Candle Live(std::int64_t i) {
  const std::string p = std::to_string(41'000 + i % 313) + ".25";
  // Four states per minute, minutes after the stored month.
  return {.Symbol = "BTC", .OpenTime = k2024 + kDays * 86'400 + (i / 4) * 60, .Open = p, .High = p, .Low = p,
          .Close = p, .Volume = "0.5"};
}

void DeliverEngine(benchmark::State& state) {
  Env& env = E();
  std::vector<std::pair<datasrc::actor::QueuePtr, std::string>> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(env.engine_->Subscribe("BTC", i % 2 == 0 ? "1m" : "5m"));
  std::int64_t i = 0;
  std::int64_t received = 0;
  for (auto _ : state) {
    env.engine_->DeliverForBench("BTC", Live(i++));
    for (auto& [q, key] : subs) {
      while (auto item = q->TryReceive()) ++received;
    }
  }
  for (auto& [q, key] : subs) env.engine_->Unsubscribe(key, q);
  state.counters["items"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DeliverEngine)->Name("Deliver/Engine")->Unit(benchmark::kMicrosecond);

void DeliverQueues(benchmark::State& state) {
  std::vector<datasrc::actor::QueuePtr> queues;
  for (int i = 0; i < kSubscribers; ++i) queues.push_back(std::make_shared<datasrc::actor::Queue>(100));
  std::int64_t i = 0;
  std::int64_t received = 0;
  for (auto _ : state) {
    const Candle c = Live(i++);
    datasrc::core::StreamData item{.StreamID = "BTC-1m",
                                   .Data = json::Value{{"openTime", c.OpenTime},
                                                       {"open", c.Open},
                                                       {"high", c.High},
                                                       {"low", c.Low},
                                                       {"close", c.Close},
                                                       {"volume", c.Volume}}};
    for (auto& q : queues) {
      datasrc::core::StreamData copy = item;
      q->TrySend(copy);
    }
    for (auto& q : queues) {
      while (auto got = q->TryReceive()) ++received;
    }
  }
  state.counters["items"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DeliverQueues)->Name("Deliver/Queues")->Unit(benchmark::kMicrosecond);

void GetOHLCVSource(benchmark::State& state) {
  Env& env = E();
  market_proxy::ProxyDataSource source({}, *env.engine_);
  const datasrc::core::Command cmd{.Name = "getOHLCV",
                                   .Params = {{"market", {{"symbol", "BTC"}}}, {"timeframe", "1h"}, {"limit", 500}}};
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = source.HandleCommand(context::Background(), cmd);
    if (!r.Result) state.SkipWithError(r.Error.c_str());
    rows = r.Data.size();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(GetOHLCVSource)->Name("GetOHLCV/Source")->Unit(benchmark::kMillisecond);

void GetOHLCVStore(benchmark::State& state) {
  Env& env = E();
  auto tf = *plugin_common::trading::TimeframeFromString("1h");
  const global::Time end = global::Time::FromSys(env.clock_.Now()).UTC();
  const global::Time start = end.Add(-std::chrono::minutes(500 * 60 + 120));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = env.store_->GetAggregatedCandles("BTC", start, end, tf, 510, "desc");
    if (!r.ok()) state.SkipWithError(r.error().Text().c_str());
    rows = r.ok() ? r->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(GetOHLCVStore)->Name("GetOHLCV/Store")->Unit(benchmark::kMillisecond);

}  // namespace
