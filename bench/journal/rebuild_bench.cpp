// The position rebuild of the history sync over 100,000 fills of one user,
// on SQLite and PostgreSQL: the whole transaction (read the fills and the
// stored positions, aggregate, delete and insert the positions, point every
// fill at its position) against reading the same fills alone, in one run.
//
//   bench_journal_rebuild --benchmark_min_time=3x
//
// The ratio of the two in one run is the figure.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "apps/journal/sync.hpp"
#include "apps/journal/types/records.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "support/pg_database.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace {

namespace fs = std::filesystem;
namespace jt = journal::types;

constexpr int kFills = 100'000;
constexpr int kMarkets = 200;

struct World {
  fs::path dir;
  std::optional<testsupport::OwnPgDatabase> pg;
  std::optional<testsupport::RunningServer> server;
  std::optional<testsupport::RawClient> client;
  db::DB store;
  std::shared_ptr<journal::Syncer> syncer;
  std::uint64_t uid = 0;
  std::string error;
};

std::string Setup(World& w, db::Dialect d) {
  static std::atomic<int> n{0};
  w.dir = fs::temp_directory_path() / ("journal-rebuild-bench-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(w.dir);
  fs::create_directories(w.dir);
  testsupport::ServerOptions o{.hooks = {.program = testedition::MakeProgram()},
                              .dialect = d, .dir = w.dir};
  std::string dsn;
  if (d == db::Dialect::kPostgres) {
    if (!testsupport::PgServer::Get().Available()) return testsupport::PgServer::Get().Reason();
    w.pg.emplace("journalrebuild");
    if (!w.pg->ok()) return w.pg->Why();
    dsn = w.pg->DSN();
    o.configure = [dsn](cmd::Context& c) {
      c.serve.db_type = "postgres";
      c.serve.db_dsn = dsn;
    };
  }
  w.server.emplace(std::move(o));
  if (!w.server->Unavailable().empty()) return w.server->Unavailable();
  if (!w.server->WaitReady()) return "server not ready";
  w.client.emplace(w.server->Port());
  w.client->SignUpAndIn("bench@example.com", "bench", "Secret-pass-1");
  auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {"bench@example.com"});
  if (!rows.ok() || rows->empty()) return "no user";
  w.uid = static_cast<std::uint64_t>(rows->rows[0][0].Int());
  db::OpenOptions so = d == db::Dialect::kPostgres
                           ? db::OpenOptions{.dialect = d, .dsn = db::AppendSearchPath(dsn, "journal")}
                           : db::OpenOptions{.dialect = d, .dsn = (w.dir / "appdata" / "brimel_journal" / "journal.db").string()};
  auto h = db::Open(so);
  if (!h.ok()) return h.error().Text();
  w.store = *h;
  // Per market: buy 2, sell 1, sell 1, back to flat every fourth fill.
  const global::Time start = global::Time::Date(2024, 1, 1, 0, 0, 0, 0, global::Location::UTC());
  const char* const amounts[] = {"2", "1", "1.5", "2.5"};
  const char* const sides[] = {"buy", "sell", "buy", "sell"};
  for (int from = 0; from < kFills; from += 5000) {
    std::vector<jt::Execution> batch;
    for (int i = from; i < from + 5000; ++i) {
      const int m = i % kMarkets, step = i / kMarkets;
      batch.push_back({.UserID = w.uid, .TxID = "t" + std::to_string(i), .OrderID = "o" + std::to_string(i),
                       .AccountLabel = "main", .Symbol = "SYM" + std::to_string(m) + "/USDT", .Quote = "USDT",
                       .AssetType = "spot", .Side = sides[step % 4], .Price = *jt::Decimal::Parse("100.25"),
                       .Amount = *jt::Decimal::Parse(amounts[step % 4]), .Fee = *jt::Decimal::Parse("0.01"),
                       .FeeCurrency = "USDT", .ExecutedAt = start.Add(std::chrono::minutes(i)),
                       .ImportedAt = start, .SourceConnectionID = 1});
    }
    if (auto err = w.store.InsertMany(batch)) return err.Text();
  }
  w.syncer = std::make_shared<journal::Syncer>(journal::SyncerOptions{.store = w.store, .screenshot_dir = ""});
  // The first rebuild stores the positions; the measured ones replace them,
  // carrying the keys over as a sync does.
  if (auto err = w.syncer->rebuildPositions(w.uid)) return err.Text();
  return {};
}

World* worlds[2] = {nullptr, nullptr};

World& Get(db::Dialect d) {
  World*& w = worlds[d == db::Dialect::kPostgres ? 1 : 0];
  if (w == nullptr) {
    w = new World();  // ended by main once every benchmark has run
    if (std::string why = Setup(*w, d); !why.empty()) w->server.reset(), w->syncer.reset(), w->error = why;
  }
  return *w;
}

void Rebuild(benchmark::State& state, db::Dialect d) {
  World& w = Get(d);
  if (!w.syncer) return state.SkipWithError(w.error.c_str());
  for (auto _ : state) {
    if (auto err = w.syncer->rebuildPositions(w.uid)) return state.SkipWithError(err.Text().c_str());
  }
  auto n = w.store.Query("SELECT COUNT(*) FROM journal_position WHERE user_id = ?", {w.uid});
  state.counters["positions"] = n.ok() ? static_cast<double>(n->rows[0][0].Int()) : 0;
  state.counters["fills/s"] = benchmark::Counter(kFills, benchmark::Counter::kIsIterationInvariantRate);
}

void ReadFills(benchmark::State& state, db::Dialect d) {
  World& w = Get(d);
  if (!w.syncer) return state.SkipWithError(w.error.c_str());
  std::size_t n = 0;
  for (auto _ : state) {
    auto fills = w.store.Find<jt::Execution>("user_id = ? AND manual = ?", {w.uid, false},
                                             {.order = "executed_at ASC, id ASC"});
    if (!fills.ok()) return state.SkipWithError(fills.error().Text().c_str());
    n = fills->size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["fills"] = static_cast<double>(n);
  state.counters["fills/s"] = benchmark::Counter(kFills, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(ReadFills, SQLite, db::Dialect::kSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Rebuild, SQLite, db::Dialect::kSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadFills, Postgres, db::Dialect::kPostgres)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Rebuild, Postgres, db::Dialect::kPostgres)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The servers stop, the later one first, before their directories go.
  for (World* w : {worlds[1], worlds[0]}) {
    if (w == nullptr) continue;
    w->syncer.reset();
    w->client.reset();
    w->server.reset();
    w->store = db::DB();
    w->pg.reset();
  }
  for (World* w : worlds) {
    if (w == nullptr) continue;
    std::error_code ec;
    if (!w->dir.empty()) fs::remove_all(w->dir, ec);
    delete w;
  }
  return 0;
}
