// The position candle cache's write: Storage::Insert (one transaction, the
// bulk upsert through a staging table) against the same candles written one
// prepared INSERT OR REPLACE at a time in one transaction, on the same
// DuckDB file, in one run. Each pass writes a day of minutes (1,440) that
// half repeat what is stored, as a chart's overlapping windows do.
//
//   bench_journal_candles
//
// candles/s is the figure; the ratio of the two passes is what matters.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/journal/ohlcv/candles.hpp"
#include "duck/duck.hpp"

namespace {

namespace fs = std::filesystem;
using journal::ohlcv::CandleRecord;

constexpr int kMinutes = 1440;

std::vector<CandleRecord> Day(int pass) {
  std::vector<CandleRecord> out;
  const std::int64_t start = 1'700'000'000 / 60 * 60 + static_cast<std::int64_t>(pass) * kMinutes / 2 * 60;
  for (int i = 0; i < kMinutes; ++i) {
    out.push_back({7, "spot:BTC-USD", start + 60LL * i, "100.5", "101.25", "99.75", "100.125", "12.5"});
  }
  return out;
}

fs::path Dir(const char* name) {
  fs::path d = fs::temp_directory_path() / (std::string("bench-journal-candles-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

void BM_StorageInsert(benchmark::State& state) {
  const fs::path dir = Dir("bulk");
  {
    auto storage = journal::ohlcv::Storage::Open((dir / "journal_ohlcv.duckdb").string());
    int pass = 0;
    for (auto _ : state) {
      state.PauseTiming();
      auto rows = Day(pass++);
      state.ResumeTiming();
      if (auto err = storage->Insert(context::Background(), rows)) state.SkipWithError(err.Text().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kMinutes);
  fs::remove_all(dir);
}

void BM_RowByRowReference(benchmark::State& state) {
  const fs::path dir = Dir("rows");
  {
    // The cache's schema, then one statement per candle.
    auto storage = journal::ohlcv::Storage::Open((dir / "journal_ohlcv.duckdb").string());
    (void)storage->Insert(context::Background(), {});
    storage.reset();
    auto db = duck::Database::Open((dir / "journal_ohlcv.duckdb").string());
    if (!db.ok()) return state.SkipWithError(db.error().Text().c_str());
    auto conn = (*db)->Acquire();
    int pass = 0;
    for (auto _ : state) {
      state.PauseTiming();
      auto rows = Day(pass++);
      state.ResumeTiming();
      (void)conn->Begin();
      auto stmt = conn->Prepare(
          "INSERT OR REPLACE INTO candles (connection_id, symbol, openTime, open, high, low, close, volume) "
          "VALUES (?, ?, to_timestamp(?), ?, ?, ?, ?, ?)");
      for (const CandleRecord& c : rows) {
        auto r = stmt->Run({static_cast<std::int64_t>(c.ConnectionID), duck::Text(c.Symbol), c.OpenTime,
                            duck::Text(c.Open), duck::Text(c.High), duck::Text(c.Low), duck::Text(c.Close),
                            duck::Text(c.Volume)});
        if (!r.ok()) return state.SkipWithError(r.error().Text().c_str());
      }
      (void)conn->Commit();
    }
  }
  state.SetItemsProcessed(state.iterations() * kMinutes);
  fs::remove_all(dir);
}

BENCHMARK(BM_RowByRowReference)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StorageInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
