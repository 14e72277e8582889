// One AI SQL statement on SQLite (a private in-memory copy of the user's
// rows of three scoped tables, 1,000 rows each, behind the authorizer)
// against the same question asked directly with a user_id filter of the
// file opened read-only: once opening and closing the file per query as
// the engine does, once on a connection kept open with the statement
// prepared.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "context/context.hpp"
#include "datasrc/aisql/aisql.hpp"

namespace {

constexpr int kUsers = 10;
constexpr int kRowsPerUser = 1'000;
constexpr std::uint64_t kUser = 7;
const char* const kTables[] = {"trades", "orders", "transfers"};

void Check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::abort();
  }
}

// The app's file: three scoped tables indexed by user, kUsers users with
// kRowsPerUser rows each, in WAL mode as the server keeps its files.
class Fixture {
 public:
  Fixture() {
    dir_ = std::filesystem::temp_directory_path() / ("terminal-aisql-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "app.db").string();
    sqlite3* db = nullptr;
    Check(sqlite3_open(path_.c_str(), &db), db, "open");
    Check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db, "wal");
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (const char* t : kTables) {
      std::string create = std::string("CREATE TABLE ") + t +
                           " (id INTEGER PRIMARY KEY, user_id INTEGER NOT NULL, symbol TEXT, qty REAL, price REAL, "
                           "note TEXT, created_at TEXT)";
      Check(sqlite3_exec(db, create.c_str(), nullptr, nullptr, nullptr), db, "create");
      std::string index = std::string("CREATE INDEX ") + t + "_user ON " + t + " (user_id)";
      Check(sqlite3_exec(db, index.c_str(), nullptr, nullptr, nullptr), db, "index");
      std::string insert = std::string("INSERT INTO ") + t +
                           " (user_id, symbol, qty, price, note, created_at) VALUES (?, ?, ?, ?, ?, ?)";
      sqlite3_stmt* st = nullptr;
      Check(sqlite3_prepare_v2(db, insert.c_str(), -1, &st, nullptr), db, "prepare");
      for (int u = 1; u <= kUsers; ++u) {
        for (int i = 0; i < kRowsPerUser; ++i) {
          std::string symbol = "SYM" + std::to_string(i % 20);
          sqlite3_bind_int(st, 1, u);
          sqlite3_bind_text(st, 2, symbol.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_double(st, 3, 1 + i % 7);
          sqlite3_bind_double(st, 4, 100.5 + i);
          sqlite3_bind_text(st, 5, "filled on the main account", -1, SQLITE_STATIC);
          sqlite3_bind_text(st, 6, "2026-12-18T10:00:00.000000000Z", -1, SQLITE_STATIC);
          Check(sqlite3_step(st), db, "insert");
          sqlite3_reset(st);
        }
      }
      sqlite3_finalize(st);
    }
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    // The server holds its file open; so does the fixture, keeping the WAL
    // index in place for the read-only openers.
    holder_ = db;
  }
  ~Fixture() {
    sqlite3_close(holder_);
    std::filesystem::remove_all(dir_);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
  sqlite3* holder_ = nullptr;
};

Fixture& TheFixture() {
  static Fixture f;
  return f;
}

constexpr const char* kQuestion = "SELECT symbol, sum(qty * price) AS value FROM trades GROUP BY symbol ORDER BY value DESC";
constexpr const char* kFiltered =
    "SELECT symbol, sum(qty * price) AS value FROM trades WHERE user_id = ? GROUP BY symbol ORDER BY value DESC";

void BM_AISQLStatement(benchmark::State& state) {
  auto eng = aisql::New("sqlite", TheFixture().path(),
                        {.Schema = {.ScopedTables = {kTables[0], kTables[1], kTables[2]}}});
  if (!eng.ok()) {
    state.SkipWithError(eng.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = (*eng)->RunQuery(context::Background(), kUser, kQuestion);
    if (!r.ok() || r->Rows.size() != 20) {
      state.SkipWithError(r.ok() ? "wrong row count" : r.error().Text().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->Rows);
  }
}
BENCHMARK(BM_AISQLStatement)->Unit(benchmark::kMicrosecond);

// Reads the filtered answer into a count of rows, as the engine reads its.
int RunFiltered(sqlite3* db, sqlite3_stmt* st) {
  sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(kUser));
  int rows = 0;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
    benchmark::DoNotOptimize(sqlite3_column_double(st, 1));
    ++rows;
  }
  Check(rc, db, "step");
  sqlite3_reset(st);
  return rows;
}

void BM_FilteredOpenPerQuery(benchmark::State& state) {
  const std::string& path = TheFixture().path();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    Check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
    sqlite3_stmt* st = nullptr;
    Check(sqlite3_prepare_v2(db, kFiltered, -1, &st, nullptr), db, "prepare");
    if (RunFiltered(db, st) != 20) state.SkipWithError("wrong row count");
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
}
BENCHMARK(BM_FilteredOpenPerQuery)->Unit(benchmark::kMicrosecond);

void BM_FilteredKeptOpen(benchmark::State& state) {
  sqlite3* db = nullptr;
  Check(sqlite3_open_v2(TheFixture().path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  sqlite3_stmt* st = nullptr;
  Check(sqlite3_prepare_v2(db, kFiltered, -1, &st, nullptr), db, "prepare");
  for (auto _ : state) {
    if (RunFiltered(db, st) != 20) state.SkipWithError("wrong row count");
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_FilteredKeptOpen)->Unit(benchmark::kMicrosecond);

}  // namespace
