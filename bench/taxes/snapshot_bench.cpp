// Taxes snapshots on SQLite, 100,000 trades and 100,000 transfers of one
// user: the export (JSON lines streamed from the row cursor, then the ZIP
// archive) against `sqlite3 -json` of the same two tables through
// `gzip -6`, and the restore (records read back from the archive and
// inserted in statements of 100, in one transaction) against inserting the
// same records through the database layer in one transaction. Also the
// history page (50 rows of the view, newest first) on SQLite and
// PostgreSQL.
//
//   bench_taxes_snapshot --benchmark_min_time=1
//
// The ratios of the forms in one run are the figures.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "archive/zip.hpp"
#include "db/store.hpp"
#include "querybuilder/querybuilder.hpp"
#include "support/pg_server.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kRecords = 100'000;
constexpr std::uint64_t kUser = 1;

struct Store {
  db::DB h;
  fs::path file;  // SQLite only
};

Store FreshStore(db::Dialect d) {
  static std::atomic<int> n{0};
  const std::string tag = std::to_string(::getpid()) + "_" + std::to_string(n++);
  db::OpenOptions o{.dialect = d};
  Store s;
  if (d == db::Dialect::kPostgres) {
    auto& pg = testsupport::PgServer::Get();
    if (!pg.Available()) return {};
    auto admin = db::Open({.dialect = db::Dialect::kPostgres, .dsn = pg.DSN()});
    if (!admin.ok() || !admin->Exec("CREATE SCHEMA bs" + tag).ok()) return {};
    admin->Close();
    o.dsn = db::AppendSearchPath(pg.DSN(), "bs" + tag);
  } else {
    s.file = fs::temp_directory_path() / ("bench-snapshot-" + tag + ".db");
    fs::remove(s.file);
    o.dsn = s.file.string() + std::string(db::kSQLiteParams);
  }
  auto h = db::Open(o);
  if (!h.ok()) return {};
  taxes::CreateTables(*h);
  taxes::CreateTxIndexes(*h);
  (void)taxes::RecreateHistoryView(*h);
  s.h = *h;
  return s;
}

std::vector<taxes::types::Trade> Trades() {
  std::vector<taxes::types::Trade> out(kRecords);
  const global::Time start = global::Time::Date(2024, 1, 1, 0, 0, 0, 0, global::Location::UTC());
  for (int i = 0; i < kRecords; ++i) {
    auto& t = out[i];
    t.UserID = kUser;
    t.TxID = "t" + std::to_string(i);
    t.Ts = start.Add(std::chrono::seconds(i));
    t.Account = "Kraken";
    t.Ticker = "BTC/EUR";
    t.Asset = "BTC";
    t.Quote = "EUR";
    t.Amount = *taxes::types::Decimal::Parse("0.0" + std::to_string(i % 997 + 1));
    t.Price = *taxes::types::Decimal::Parse(std::to_string(30000 + i % 5000) + ".25");
    t.Value = t.Price;
    t.Status = "imported";
    t.Created = t.Updated = start;
  }
  return out;
}

std::vector<taxes::types::Transfer> Transfers() {
  std::vector<taxes::types::Transfer> out(kRecords);
  const global::Time start = global::Time::Date(2024, 1, 1, 0, 0, 0, 0, global::Location::UTC());
  for (int i = 0; i < kRecords; ++i) {
    auto& t = out[i];
    t.UserID = kUser;
    t.TxID = "x" + std::to_string(i);
    t.Ts = start.Add(std::chrono::seconds(i));
    t.Account = "Wallet";
    t.Source = "Kraken";
    t.Destination = "Wallet";
    t.Asset = "ETH";
    t.Amount = *taxes::types::Decimal::Parse("1." + std::to_string(i % 1000));
    t.Fee = *taxes::types::Decimal::Parse("0.001");
    t.FeeCurrency = "ETH";
    t.Status = "imported";
    t.Created = t.Updated = start;
  }
  return out;
}

// A filled store, made once per dialect.
const Store& Filled(db::Dialect d) {
  static Store stores[2];
  Store& s = stores[d == db::Dialect::kPostgres ? 1 : 0];
  if (!s.h) {
    s = FreshStore(d);
    if (!s.h) return s;
    auto trades = Trades();
    auto transfers = Transfers();
    (void)s.h.Transaction([&](const db::DB& tx) -> global::Error {
      if (auto err = tx.InsertMany(trades)) return err;
      return tx.InsertMany(transfers);
    });
  }
  return s;
}

fs::path TempDir(const char* name) {
  fs::path p = fs::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The snapshot export: both kinds as JSON lines, the metadata, the archive.
void SnapshotExport(benchmark::State& state) {
  const Store& s = Filled(db::Dialect::kSQLite);
  const fs::path work = TempDir("bench-snapshot-work-");
  const fs::path zip = work.parent_path() / ("bench-snapshot-" + std::to_string(::getpid()) + ".zip");
  const taxes::SnapshotProgress none = [](std::int64_t) {};
  for (auto _ : state) {
    auto t = taxes::ExportTrades(context::Background(), s.h, kUser, work / "trades.json", none);
    auto tr = taxes::ExportTransfers(context::Background(), s.h, kUser, work / "transfers.json", none);
    if (!t.ok() || !tr.ok() || *t != kRecords || *tr != kRecords) {
      state.SkipWithError("export failed");
      return;
    }
    std::ofstream(work / "meta.json") << "{\n  \"trades\": " << *t << ",\n  \"transfers\": " << *tr << "\n}";
    if (archive::ZipDirectory(work.string(), zip.string())) {
      state.SkipWithError("zip failed");
      return;
    }
  }
  state.counters["records_per_s"] =
      benchmark::Counter(2.0 * kRecords, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(zip));
}

// The reference: the same two tables as JSON from the sqlite3 shell,
// compressed by gzip -6.
void SqliteJsonGzip(benchmark::State& state) {
  const Store& s = Filled(db::Dialect::kSQLite);
  const fs::path out = fs::temp_directory_path() / ("bench-snapshot-ref-" + std::to_string(::getpid()) + ".gz");
  const std::string cmd = "sqlite3 -json '" + s.file.string() +
                          "' 'SELECT * FROM taxes_trade WHERE user_id = 1; SELECT * FROM taxes_transfer WHERE "
                          "user_id = 1;' | gzip -6 > '" + out.string() + "'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("sqlite3 or gzip failed");
      return;
    }
  }
  state.counters["records_per_s"] =
      benchmark::Counter(2.0 * kRecords, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["archive_bytes"] = static_cast<double>(fs::file_size(out));
}

// The restore from the archive SnapshotExport wrote, into a fresh store.
void SnapshotRestore(benchmark::State& state) {
  const Store& s = Filled(db::Dialect::kSQLite);
  const fs::path work = TempDir("bench-snapshot-restore-");
  const fs::path zip = work.parent_path() / ("bench-snapshot-restore-" + std::to_string(::getpid()) + ".zip");
  const taxes::SnapshotProgress none = [](std::int64_t) {};
  (void)taxes::ExportTrades(context::Background(), s.h, kUser, work / "trades.json", none);
  (void)taxes::ExportTransfers(context::Background(), s.h, kUser, work / "transfers.json", none);
  if (archive::ZipDirectory(work.string(), zip.string())) return state.SkipWithError("zip failed");
  for (auto _ : state) {
    state.PauseTiming();
    Store dest = FreshStore(db::Dialect::kSQLite);
    state.ResumeTiming();
    auto err = dest.h.Transaction([&](const db::DB& tx) -> global::Error {
      if (auto e = taxes::RestoreTrades(tx, zip, kUser, none)) return e;
      return taxes::RestoreTransfers(tx, zip, kUser, none);
    });
    state.PauseTiming();
    if (err) state.SkipWithError(err.Text().c_str());
    dest.h.Close();
    fs::remove(dest.file);
    state.ResumeTiming();
  }
  state.counters["records_per_s"] =
      benchmark::Counter(2.0 * kRecords, benchmark::Counter::kIsIterationInvariantRate);
}

// The reference: the same records, already in memory, inserted through the
// database layer in one transaction.
void LayerInsert(benchmark::State& state) {
  auto trades = Trades();
  auto transfers = Transfers();
  for (auto _ : state) {
    state.PauseTiming();
    Store dest = FreshStore(db::Dialect::kSQLite);
    for (auto& t : trades) t.ID = 0;
    for (auto& t : transfers) t.ID = 0;
    state.ResumeTiming();
    auto err = dest.h.Transaction([&](const db::DB& tx) -> global::Error {
      if (auto e = tx.InsertMany(trades)) return e;
      return tx.InsertMany(transfers);
    });
    state.PauseTiming();
    if (err) state.SkipWithError(err.Text().c_str());
    dest.h.Close();
    fs::remove(dest.file);
    state.ResumeTiming();
  }
  state.counters["records_per_s"] =
      benchmark::Counter(2.0 * kRecords, benchmark::Counter::kIsIterationInvariantRate);
}

// One history page as the page route reads it: 50 rows of the view, newest
// first, with the count.
void HistoryPage(benchmark::State& state, db::Dialect d) {
  const Store& s = Filled(d);
  if (!s.h) return state.SkipWithError("no database");
  querybuilder::QueryBuilder b;
  b.AddOrderField("ts");
  for (auto _ : state) {
    auto q = b.NewQuery();
    q.SetRequest({.Page = 7, .PageSize = 50, .OrderBy = "ts", .OrderDir = "DESC"});
    auto page = querybuilder::Execute<taxes::types::HistoryRecord>(q, s.h, {"user_id = ?", {kUser}});
    if (!page.ok() || page->Data.size() != 50) return state.SkipWithError("page failed");
  }
}

BENCHMARK(SnapshotExport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SqliteJsonGzip)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(SnapshotRestore)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(LayerInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(HistoryPage, sqlite, db::Dialect::kSQLite)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("p50", [](const std::vector<double>& v) { auto c = v; std::sort(c.begin(), c.end()); return c[c.size() / 2]; });
BENCHMARK_CAPTURE(HistoryPage, postgres, db::Dialect::kPostgres)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("p50", [](const std::vector<double>& v) { auto c = v; std::sort(c.begin(), c.end()); return c[c.size() / 2]; });

}  // namespace
