// Versions and the library, on SQLite and PostgreSQL: a version of a
// 20,000-element board (snapshot and insert) beside Python's raw DEFLATE
// (zlib.compressobj(6, zlib.DEFLATED, -15)) over the same JSON text, and a
// library search over 500 boards (p50 of the calls).
//
//   bench_whiteboard_versions --benchmark_min_time=1
//
// The ratio of version to Python in one run, and the p50 counters, are the
// figures.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "apps/whiteboard/service.hpp"
#include "apps/whiteboard/snapshot.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "support/pg_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using whiteboard::Service;

json::Value Element(int board, int n) {
  return json::Value{{"id", global::Sprintf("b%04de%015d", board, n)},
                     {"type", "text"},
                     {"version", 1},
                     {"versionNonce", 1},
                     {"x", n % 1000},
                     {"y", n / 1000},
                     {"width", 80},
                     {"height", 40},
                     {"index", global::Sprintf("a%05d", n)},
                     {"strokeColor", "#1e1e1e"},
                     {"text", global::Sprintf("note %d of board %d <draft> & more", n, board)}};
}

struct Store {
  testsupport::TempDir dir;
  db::DB db;
  Service svc;
  std::string big;  // 20,000 live elements
  std::string json_file;
};

Store* Open(db::Dialect d) {
  static std::map<int, Store*> made;
  auto& s = made[static_cast<int>(d)];
  if (s) return s;
  s = new Store;
  db::OpenOptions o{.dialect = d};
  if (d == db::Dialect::kPostgres) {
    auto& pg = testsupport::PgServer::Get();
    if (!pg.Available()) return nullptr;
    const std::string name = "wbvbench_" + std::to_string(::getpid());
    auto admin = db::Open({.dialect = db::Dialect::kPostgres, .dsn = pg.DSN()});
    if (!admin.ok() || !admin->Exec("CREATE DATABASE " + name).ok()) return nullptr;
    admin->Close();
    o.dsn = pg.DSN() + " dbname=" + name;
    o.max_open = 4;
  } else {
    o.dsn = s->dir.Path() + "/whiteboard.db" + std::string(db::kSQLiteParams);
    o.max_open = 8;
  }
  auto h = db::Open(o);
  if (!h.ok()) return nullptr;
  s->db = *h;
  db::EnsureTable<whiteboard::Board>(&s->db);
  db::EnsureTable<whiteboard::Element>(&s->db);
  db::EnsureTable<whiteboard::Tag>(&s->db);
  db::EnsureTable<whiteboard::BoardTag>(&s->db);
  db::EnsureTable<whiteboard::CheckpointRow>(&s->db);
  s->svc = Service(s->db);
  s->big = s->svc.CreateBoard(1, {.Name = "big"})->ID;
  for (int at = 0; at < 20000; at += 5000) {
    whiteboard::SubmitTx tx;
    for (int i = at; i < at + 5000; ++i) tx.Records.push_back(Element(0, i));
    if (!s->svc.SubmitChanges(1, s->big, tx).ok()) return nullptr;
  }
  // 500 boards of 20 elements; one word sits in the text of every 50th.
  for (int b = 1; b <= 500; ++b) {
    auto board = s->svc.CreateBoard(1, {.Name = global::Sprintf("Board %d", b)});
    if (!board.ok()) return nullptr;
    whiteboard::SubmitTx tx;
    for (int i = 0; i < 20; ++i) {
      json::Value e = Element(b, i);
      if (b % 50 == 0 && i == 7) e["text"] = "the \xc3\xa4pfel harvest plan for this quarter";
      tx.Records.push_back(e);
    }
    if (!s->svc.SubmitChanges(1, board->ID, tx).ok()) return nullptr;
  }
  // The snapshot's JSON text, for the reference.
  auto rows = s->db.Query("SELECT data FROM whiteboard_elements WHERE board_id = ? AND is_deleted = ?", {s->big, false});
  if (!rows.ok()) return nullptr;
  std::string text = R"({"background":"#ffffff","gridEnabled":false,"gridSize":20,"records":[)";
  for (std::size_t i = 0; i < rows->size(); ++i) {
    if (i) text += ',';
    text += rows->rows[i][0].Text();
  }
  text += "]}";
  s->json_file = s->dir.Path() + "/snapshot.json";
  std::ofstream(s->json_file, std::ios::binary) << text;
  return s;
}

void Version(benchmark::State& state, db::Dialect d) {
  Store* s = Open(d);
  if (!s) return state.SkipWithError("no store");
  for (auto _ : state) {
    auto c = s->svc.CreateCheckpoint(1, s->big, {.Label = "bench", .Trigger = "session", .Actor = "user:1"},
                                     global::Time::Now());
    if (!c.ok() || c->ElementCount != 20000) return state.SkipWithError("version failed");
    state.PauseTiming();
    (void)s->db.Exec("DELETE FROM whiteboard_checkpoints WHERE board_id = ?", {s->big});
    state.ResumeTiming();
  }
}

// Python's own timing of one compression, read back as the iteration time.
void PythonDeflate(benchmark::State& state) {
  Store* s = Open(db::Dialect::kSQLite);
  if (!s) return state.SkipWithError("no store");
  const std::string cmd = "/usr/bin/python3 -c \"import sys,time,zlib\n"
                          "d=open(sys.argv[1],'rb').read()\n"
                          "t=time.perf_counter()\n"
                          "c=zlib.compressobj(6,zlib.DEFLATED,-15)\n"
                          "z=c.compress(d)+c.flush()\n"
                          "print(time.perf_counter()-t)\" " +
                          s->json_file;
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return state.SkipWithError("no python");
    char buf[64] = {};
    const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
    if (::pclose(p) != 0 || !read) return state.SkipWithError("python failed");
    state.SetIterationTime(std::atof(buf));
  }
}

void LibrarySearch(benchmark::State& state, db::Dialect d) {
  Store* s = Open(d);
  if (!s) return state.SkipWithError("no store");
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = s->svc.ListBoards(1, {.Query = "\xc3\xa4PFEL", .Sort = "name"}, 30);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r.ok() || r->TotalCount != 10 || !r->Boards[0].Snippet) return state.SkipWithError("search failed");
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) state.counters["p50_ms"] = ms[ms.size() / 2];
}

BENCHMARK_CAPTURE(Version, sqlite, db::Dialect::kSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Version, postgres, db::Dialect::kPostgres)->Unit(benchmark::kMillisecond);
BENCHMARK(PythonDeflate)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibrarySearch, sqlite, db::Dialect::kSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LibrarySearch, postgres, db::Dialect::kPostgres)->Unit(benchmark::kMillisecond);

}  // namespace
// The two parts of a version on SQLite, for reading the figure: the live
// rows' read and the compression of their text.
namespace {
void ReadRowsOnly(benchmark::State& state) {
  Store* s = Open(db::Dialect::kSQLite);
  for (auto _ : state) {
    auto rows = s->db.Query("SELECT element_id, version, type, data FROM whiteboard_elements WHERE board_id = ? AND "
                            "is_deleted = ?", {s->big, false});
    benchmark::DoNotOptimize(rows);
  }
}
void DeflateOnly(benchmark::State& state) {
  Store* s = Open(db::Dialect::kSQLite);
  auto rows = s->db.Query("SELECT data FROM whiteboard_elements WHERE board_id = ?", {s->big});
  std::vector<std::string_view> recs;
  for (auto& r : rows->rows) recs.push_back(r[0].Text());
  for (auto _ : state) benchmark::DoNotOptimize(whiteboard::DeflateJSON("#fff", false, recs, 20));
}
BENCHMARK(ReadRowsOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(DeflateOnly)->Unit(benchmark::kMillisecond);
}  // namespace
