// The whiteboard's change path and board load, on SQLite and PostgreSQL:
// a one-element batch on a board of 20,000 live elements beside the same
// batch on a board of 10, and loading the 20,000-element board beside the
// database CLI (sqlite3 -json, psql) printing the same rows.
//
//   bench_whiteboard --benchmark_min_time=1
//
// The ratios of each pair in one run are the figures.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>

#include "apps/whiteboard/service.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "support/pg_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using whiteboard::Service;

std::string EID(int n) { return global::Sprintf("el%019d", n); }

json::Value Rec(int n, int version) {
  return json::Value{{"id", EID(n)},   {"type", "rectangle"}, {"version", version},     {"versionNonce", 1},
                     {"x", n % 1000},  {"y", n / 1000},       {"width", 80},            {"height", 40},
                     {"index", global::Sprintf("a%05d", n)},  {"strokeColor", "#1e1e1e"}, {"text", "label"}};
}

struct Fixture {
  testsupport::TempDir dir;
  std::string db_name;  // PostgreSQL
  std::string cli;      // the CLI command that prints the board's rows
  db::DB store;
  Service svc;
  std::string board;
};

// One store per engine and board size, filled once through the change path.
Fixture* Get(db::Dialect d, int elements) {
  static std::map<std::pair<int, int>, Fixture*> made;
  auto& f = made[{static_cast<int>(d), elements}];
  if (f) return f;
  f = new Fixture;
  db::OpenOptions o{.dialect = d};
  if (d == db::Dialect::kPostgres) {
    auto& pg = testsupport::PgServer::Get();
    if (!pg.Available()) return nullptr;
    f->db_name = "wbbench_" + std::to_string(::getpid()) + "_" + std::to_string(elements);
    auto admin = db::Open({.dialect = db::Dialect::kPostgres, .dsn = pg.DSN()});
    if (!admin.ok() || !admin->Exec("CREATE DATABASE " + f->db_name).ok()) return nullptr;
    admin->Close();
    o.dsn = pg.DSN() + " dbname=" + f->db_name;
    o.max_open = 4;
  } else {
    o.dsn = f->dir.Path() + "/whiteboard.db" + std::string(db::kSQLiteParams);
    o.max_open = 16;
    o.max_idle = 16;
  }
  auto h = db::Open(o);
  if (!h.ok()) return nullptr;
  f->store = *h;
  db::EnsureTable<whiteboard::Board>(&f->store);
  db::EnsureTable<whiteboard::Element>(&f->store);
  db::EnsureTable<whiteboard::Tag>(&f->store);
  db::EnsureTable<whiteboard::BoardTag>(&f->store);
  f->svc = Service(f->store);
  f->board = f->svc.CreateBoard(1, {.Name = "bench"})->ID;
  for (int at = 0; at < elements; at += 5000) {
    whiteboard::SubmitTx tx;
    for (int i = at; i < std::min(elements, at + 5000); ++i) tx.Records.push_back(Rec(i, 1));
    if (!f->svc.SubmitChanges(1, f->board, tx).ok()) return nullptr;
  }
  const std::string select = "SELECT * FROM whiteboard_elements WHERE board_id = '" + f->board +
                             "' AND is_deleted = false ORDER BY z_index, element_id";
  if (d == db::Dialect::kPostgres) {
    f->cli = "psql -X -q -A -t \"" + o.dsn + "\" -c \"" + select + "\" > /dev/null";
  } else {
    f->cli = "sqlite3 -json " + f->dir.Path() + "/whiteboard.db \"" + select + "\" > /dev/null";
  }
  return f;
}

void OneElementBatch(benchmark::State& state, db::Dialect d) {
  Fixture* f = Get(d, static_cast<int>(state.range(0)));
  if (!f) return state.SkipWithError("no store");
  int version = 100;
  for (auto _ : state) {
    whiteboard::SubmitTx tx;
    tx.Records.push_back(Rec(5, ++version));
    auto r = f->svc.SubmitChanges(1, f->board, tx);
    if (!r.ok()) return state.SkipWithError(r.error().Text().c_str());
  }
}

void LoadBoard(benchmark::State& state, db::Dialect d) {
  Fixture* f = Get(d, 20000);
  if (!f) return state.SkipWithError("no store");
  for (auto _ : state) {
    auto r = f->svc.LoadBoard(1, f->board);
    if (!r.ok() || r->Records.size() != 20000) return state.SkipWithError("load failed");
    benchmark::DoNotOptimize(r->Records.data());
  }
}

void CliRows(benchmark::State& state, db::Dialect d) {
  Fixture* f = Get(d, 20000);
  if (!f) return state.SkipWithError("no store");
  for (auto _ : state) {
    if (std::system(f->cli.c_str()) != 0) return state.SkipWithError("cli failed");
  }
}

BENCHMARK_CAPTURE(OneElementBatch, sqlite, db::Dialect::kSQLite)->Arg(10)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(OneElementBatch, postgres, db::Dialect::kPostgres)->Arg(10)->Arg(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(LoadBoard, sqlite, db::Dialect::kSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CliRows, sqlite, db::Dialect::kSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LoadBoard, postgres, db::Dialect::kPostgres)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(CliRows, postgres, db::Dialect::kPostgres)->Unit(benchmark::kMillisecond);

}  // namespace
