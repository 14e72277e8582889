// CSV import against the database layer, on SQLite and PostgreSQL: the
// execute path (read the file, map each row, build and insert each trade in
// one transaction, a savepoint per row on PostgreSQL) beside inserting the
// same trades through the database layer in one transaction, and the
// execute path with one transform script per row.
//
//   bench_taxes --benchmark_min_time=1
//
// rows/s is the figure; the ratio of the two forms in one run is the goal.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "appcore/app.hpp"
#include "apps/taxes/csv_import.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "db/store.hpp"
#include "scripting/runtime.hpp"
#include "support/pg_server.hpp"
#include "userscripts/engines/v8/v8engine.hpp"

namespace {

constexpr int kRows = 100'000;
constexpr int kScriptRows = 5'000;

std::string CsvText(int rows) {
  std::string s = "Date,Id,Side,Qty,Price\n";
  s.reserve(static_cast<std::size_t>(rows) * 48);
  for (int i = 0; i < rows; ++i) {
    s += "2024-01-01T00:00:";
    s += std::to_string(10 + i % 50);
    s += "Z,tx" + std::to_string(i) + ",buy,1.5,1" + std::to_string(i % 1000) + "\n";
  }
  return s;
}

taxes::types::CsvImportProfile Profile(bool script) {
  taxes::types::CsvImportProfile p{.UserID = 1, .Name = "bench", .RecordType = "trade", .Delimiter = ",",
                                   .HasHeader = true};
  p.Mappings = {{"Date", "ts", ""}, {"Id", "txId", ""}, {"Side", "action", ""}, {"Qty", "amount", ""},
                {"Price", "price", script ? "String(Number(value) * 2)" : ""}};
  return p;
}

// A fresh taxes store with its tables and indexes.
db::DB FreshStore(db::Dialect d) {
  static std::atomic<int> n{0};
  const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(n++);
  db::OpenOptions o{.dialect = d};
  if (d == db::Dialect::kPostgres) {
    auto& pg = testsupport::PgServer::Get();
    if (!pg.Available()) return {};
    auto admin = db::Open({.dialect = db::Dialect::kPostgres, .dsn = pg.DSN()});
    if (!admin.ok() || !admin->Exec("CREATE SCHEMA bt" + tag).ok()) return {};
    admin->Close();
    o.dsn = db::AppendSearchPath(pg.DSN(), "bt" + tag);
  } else {
    auto path = std::filesystem::temp_directory_path() / ("bench-taxes-" + tag + ".db");
    std::filesystem::remove(path);
    o.dsn = path.string() + std::string(db::kSQLiteParams);
  }
  auto h = db::Open(o);
  if (!h.ok()) return {};
  taxes::CreateTables(*h);
  taxes::CreateTxIndexes(*h);
  return *h;
}

struct BenchApp : apps::BasicApp {
  std::string ID() const override { return "brimel_taxes"; }
};

std::shared_ptr<const userscripts::AppScriptManager> Scripts() {
  static auto registry = userscripts::InstallRegistry();
  static BenchApp app;
  static auto sm = [] {
    (void)scripting::InitPlatform();
    userscripts::RegisterEngine(v8engine::New());
    return userscripts::NewAppScriptManager(
        app, {userscripts::WithRuntime({.AppID = "brimel_taxes", .Category = "csv-import",
                                        .Language = userscripts::PreferredJSLanguage(),
                                        .Setup = taxes::CsvImportScriptSetup})});
  }();
  return sm;
}

// Times `work` (which returns its failure, if any) on a fresh store per
// iteration; the store's making and closing are not timed.
template <class Work>
void Timed(benchmark::State& state, db::Dialect d, int rows, Work work) {
  for (auto _ : state) {
    state.PauseTiming();
    db::DB h = FreshStore(d);
    if (!h) {
      state.SkipWithError("no database");
      return;
    }
    state.ResumeTiming();
    const std::string failure = work(h);
    state.PauseTiming();
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    h.Close();
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

void Execute(benchmark::State& state, db::Dialect d, bool script) {
  const int rows = script ? kScriptRows : kRows;
  const std::string text = CsvText(rows);
  const auto profile = Profile(script);
  auto sm = script ? Scripts() : nullptr;
  Timed(state, d, rows, [&](const db::DB& h) -> std::string {
    auto data = taxes::ParseCsvData(text, profile.Delimiter, profile.HasHeader);
    auto out = taxes::ImportRows(h, sm, profile, *data, 1, true, context::Background());
    if (!out.ok()) return out.error().Text();
    return out->imported == rows ? "" : "short import";
  });
}

// The same trades, built once, inserted one by one in one transaction.
void Reference(benchmark::State& state, db::Dialect d) {
  const std::string text = CsvText(kRows);
  auto data = taxes::ParseCsvData(text, ",", true);
  std::vector<taxes::types::Trade> trades;
  const global::Time now = global::Time::Now();
  for (std::size_t i = 0; i < data->rows.size(); ++i) {
    auto m = taxes::RowToMap(data->headers, data->rows[i]);
    trades.push_back(*taxes::BuildTradeFromMap(
        {{"ts", m["Date"]}, {"txId", m["Id"]}, {"action", m["Side"]}, {"amount", m["Qty"]}, {"price", m["Price"]}}, 1,
        now));
  }
  Timed(state, d, kRows, [&](const db::DB& h) -> std::string {
    auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
      for (auto& t : trades) {
        t.ID = 0;  // a new row each iteration, its key given by the database
        if (auto e = taxes::types::InsertTrade(tx, t)) return e;
      }
      return {};
    });
    return err ? err.Text() : "";
  });
}

void BM_SQLiteInsertReference(benchmark::State& s) { Reference(s, db::Dialect::kSQLite); }
void BM_SQLiteCsvExecute(benchmark::State& s) { Execute(s, db::Dialect::kSQLite, false); }
void BM_SQLiteCsvExecuteOneTransformPerRow(benchmark::State& s) { Execute(s, db::Dialect::kSQLite, true); }
void BM_PostgresInsertReference(benchmark::State& s) { Reference(s, db::Dialect::kPostgres); }
void BM_PostgresCsvExecute(benchmark::State& s) { Execute(s, db::Dialect::kPostgres, false); }
void BM_PostgresCsvExecuteOneTransformPerRow(benchmark::State& s) { Execute(s, db::Dialect::kPostgres, true); }

BENCHMARK(BM_SQLiteInsertReference)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SQLiteCsvExecute)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SQLiteCsvExecuteOneTransformPerRow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PostgresInsertReference)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PostgresCsvExecute)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PostgresCsvExecuteOneTransformPerRow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
