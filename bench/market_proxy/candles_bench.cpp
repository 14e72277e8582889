// The candle store's write and read paths against DuckDB on its own, in
// the same run:
//   Flush/...         4M one-minute candles of 16 symbols queued and
//                     flushed into a fresh file, against
//   RawAppender/...   DuckDB's row appender (C API) writing the same rows
//                     into the same keyed table of a fresh file.
//   QueueCandle       8 producer threads queueing (the ingest side).
//   Aggregate1h/Raw   a year of one symbol's minutes read as 1h candles,
//                     against reading the same minutes raw.
// Each case runs once (fixed work); the counter rows_per_s is the figure.
#include <benchmark/benchmark.h>
#include <duckdb.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apps/market_proxy/storage.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "global/logging.hpp"
#include "scheduler/scheduler.hpp"

namespace {

using market_proxy::Candle;

constexpr std::int64_t k2024 = 1'704'067'200;
constexpr int kSymbols = 16;
constexpr std::int64_t kRows = 4'000'000;

std::string Price(std::int64_t i) { return std::to_string(40'000 + i % 997) + "." + std::to_string(i % 100); }

// Row i: symbol i % 16, minute i / 16, so every symbol's minutes ascend.
Candle Row(std::int64_t i) {
  std::string p = Price(i);
  return Candle{.Symbol = "SYM" + std::to_string(i % kSymbols),
                .OpenTime = k2024 + (i / kSymbols) * 60,
                .Open = p,
                .High = p,
                .Low = p,
                .Close = p,
                .Volume = std::to_string(i % 1000) + ".5"};
}

class Env {
 public:
  Env() {
    dir_ = std::filesystem::temp_directory_path() / ("bench-mp-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto h = db::Open({.dialect = db::Dialect::kSQLite,
                       .dsn = (dir_ / "sched.db").string() + std::string(db::kSQLiteParams),
                       .max_open = 4,
                       .max_idle = 4});
    sched_db_ = *h;
  }
  ~Env() { std::filesystem::remove_all(dir_); }

  // A store on a fresh file with a scheduler of its own.
  std::pair<std::unique_ptr<scheduler::Scheduler>, std::unique_ptr<market_proxy::Storage>> Fresh(const std::string& name) {
    std::filesystem::remove(dir_ / name);
    std::filesystem::remove(dir_ / (name + ".wal"));
    auto sched = scheduler::NewScheduler(sched_db_, {}, {.workers = 1});
    (void)sched->DeleteTask("market-proxy-flush");
    (void)sched->DeleteTask("market-proxy-checkpoint");
    auto store = std::make_unique<market_proxy::Storage>(market_proxy::StorageOptions{
        .path = (dir_ / name).string(),
        .data_dir = dir_.string(),
        .scheduler = sched.get(),
        .broadcast = [](std::string_view, const json::Value&) {},
    });
    (void)store->WaitReady(context::Background());
    return {std::move(sched), std::move(store)};
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
  db::DB sched_db_;
};

Env& TheEnv() {
  static Env env;
  return env;
}

void BM_Flush(benchmark::State& state) {
  logging::SetLevel(logging::Level::kError);
  for (auto _ : state) {
    state.PauseTiming();
    auto [sched, store] = TheEnv().Fresh("flush.duckdb");
    std::vector<Candle> rows;
    rows.reserve(kRows);
    for (std::int64_t i = 0; i < kRows; ++i) rows.push_back(Row(i));
    state.ResumeTiming();
    for (auto& c : rows) store->QueueCandle(std::move(c));
    store->Flush();
    state.PauseTiming();
    if (store->GetMarketMetadata("SYM0")->Count != kRows / kSymbols) state.SkipWithError("rows missing");
    store.reset();
    sched.reset();
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsRate);
}

void BM_RawAppender(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const std::string path = TheEnv().Path("raw.duckdb");
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".wal");
    duckdb_database db;
    duckdb_connection conn;
    duckdb_open(path.c_str(), &db);
    duckdb_connect(db, &conn);
    duckdb_query(conn,
                 "CREATE TABLE candles (symbol TEXT, openTime TIMESTAMPTZ, open TEXT, high TEXT, low TEXT, close "
                 "TEXT, volume TEXT, PRIMARY KEY (symbol, openTime))",
                 nullptr);
    duckdb_query(conn, "CREATE INDEX idx_candles_fast ON candles (symbol, openTime)", nullptr);
    std::vector<Candle> rows;
    rows.reserve(kRows);
    for (std::int64_t i = 0; i < kRows; ++i) rows.push_back(Row(i));
    state.ResumeTiming();
    duckdb_appender app;
    duckdb_appender_create(conn, nullptr, "candles", &app);
    for (const auto& c : rows) {
      duckdb_appender_begin_row(app);
      duckdb_append_varchar_length(app, c.Symbol.data(), c.Symbol.size());
      duckdb_append_timestamp(app, duckdb_timestamp{c.OpenTime * 1'000'000});
      duckdb_append_varchar_length(app, c.Open.data(), c.Open.size());
      duckdb_append_varchar_length(app, c.High.data(), c.High.size());
      duckdb_append_varchar_length(app, c.Low.data(), c.Low.size());
      duckdb_append_varchar_length(app, c.Close.data(), c.Close.size());
      duckdb_append_varchar_length(app, c.Volume.data(), c.Volume.size());
      duckdb_appender_end_row(app);
    }
    if (duckdb_appender_close(app) != DuckDBSuccess) state.SkipWithError(duckdb_appender_error(app));
    duckdb_appender_destroy(&app);
    state.PauseTiming();
    duckdb_disconnect(&conn);
    duckdb_close(&db);
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(kRows), benchmark::Counter::kIsRate);
}

// 8 threads x 500,000 candles, two symbols per thread.
void BM_QueueCandle(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr std::int64_t kPerThread = 500'000;
  logging::SetLevel(logging::Level::kError);
  for (auto _ : state) {
    state.PauseTiming();
    auto [sched, store] = TheEnv().Fresh("queue.duckdb");
    std::vector<std::vector<Candle>> per(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      per[t].reserve(kPerThread);
      for (std::int64_t i = 0; i < kPerThread; ++i) {
        Candle c = Row(i * kThreads + t);
        c.Symbol = "T" + std::to_string(t) + "-" + std::to_string(i % 2);
        per[t].push_back(std::move(c));
      }
    }
    // A first round that the flush empties again: a running proxy queues
    // into memory its earlier flushes gave back.
    {
      std::vector<std::thread> warm;
      for (int t = 0; t < kThreads; ++t) {
        warm.emplace_back([&, t] {
          for (std::int64_t i = 0; i < kPerThread; ++i) store->QueueCandle(per[t][i]);
        });
      }
      for (auto& th : warm) th.join();
      for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < 2; ++k) (void)store->TruncateMarket("T" + std::to_string(t) + "-" + std::to_string(k));
      }
    }
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++started;
        while (go.load(std::memory_order_acquire) == 0) {
        }
        for (auto& c : per[t]) store->QueueCandle(std::move(c));
      });
    }
    while (started.load() < kThreads) {
    }
    state.ResumeTiming();
    go.store(1, std::memory_order_release);
    for (auto& th : threads) th.join();
    state.PauseTiming();
    if (store->QueuedCount() != static_cast<std::size_t>(kThreads * kPerThread)) state.SkipWithError("lost candles");
    for (int t = 0; t < kThreads; ++t) {
      for (int k = 0; k < 2; ++k) (void)store->TruncateMarket("T" + std::to_string(t) + "-" + std::to_string(k));
    }
    store.reset();
    sched.reset();
    state.ResumeTiming();
  }
  state.counters["candles_per_s"] =
      benchmark::Counter(static_cast<double>(kThreads * kPerThread), benchmark::Counter::kIsRate);
}

// One symbol, every minute of 2024.
struct Year {
  std::unique_ptr<scheduler::Scheduler> sched;
  std::unique_ptr<market_proxy::Storage> store;
  std::int64_t minutes = 0;
};

Year& TheYear() {
  static Year* y = [] {
    auto* year = new Year();
    auto [sched, store] = TheEnv().Fresh("year.duckdb");
    year->sched = std::move(sched);
    year->store = std::move(store);
    for (std::int64_t t = k2024; t < k2024 + 366 * 86'400; t += 60) {
      std::string p = Price(t / 60);
      year->store->QueueCandle(Candle{.Symbol = "YEAR", .OpenTime = t, .Open = p, .High = p, .Low = p, .Close = p,
                                      .Volume = "1.5"});
      ++year->minutes;
    }
    year->store->Flush();
    return year;
  }();
  return *y;
}

void BM_Aggregate1h(benchmark::State& state) {
  auto& y = TheYear();
  auto tf = plugin_common::trading::TimeframeFromString("1h");
  for (auto _ : state) {
    auto rows = y.store->GetAggregatedCandles("YEAR", global::Time::FromUnix(k2024),
                                              global::Time::FromUnix(k2024 + 366 * 86'400), *tf, 0, "asc");
    if (!rows.ok() || rows->size() != 366u * 24) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["minutes_per_s"] =
      benchmark::Counter(static_cast<double>(y.minutes), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Raw(benchmark::State& state) {
  auto& y = TheYear();
  for (auto _ : state) {
    auto rows = y.store->GetCandles("YEAR", global::Time::FromUnix(k2024), global::Time::FromUnix(k2024 + 366 * 86'400),
                                    "asc", 0);
    if (!rows.ok() || rows->size() != static_cast<std::size_t>(y.minutes)) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(rows);
  }
  state.counters["minutes_per_s"] =
      benchmark::Counter(static_cast<double>(y.minutes), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

BENCHMARK(BM_RawAppender)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Flush)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueueCandle)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Aggregate1h)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Raw)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
