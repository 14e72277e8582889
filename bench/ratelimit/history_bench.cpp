// One minute's flush of the rate-limit history at full size: 2,000 hosts x
// 3 classes (6,000 class rows) plus 20,000 caller rows, each with non-zero
// counters, into a fresh minute of a WAL SQLite file, beside the raw C API
// inserting the same rows with prepared statements in one transaction.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "db/db.hpp"
#include "db/store.hpp"
#include "ratelimit/history/history.hpp"
#include "ratelimit/registry.hpp"

namespace {

constexpr int kHosts = 2000;
constexpr int kCallersPerHost = 10;
const char* const kClasses[] = {"trading", "interactive", "background"};

std::filesystem::path TempFile(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / ("rlh-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir / name;
}

// A registry with every host, class and caller counted once.
ratelimit::Registry& Loaded() {
  static ratelimit::Registry* reg = [] {
    auto* r = new ratelimit::Registry({.MaxHosts = kHosts + 10});
    for (int h = 0; h < kHosts; ++h) {
      const std::string host = "h" + std::to_string(h) + ".example";
      for (int c = 0; c < kCallersPerHost; ++c) {
        ratelimit::Caller caller{.Kind = "plugin", .PluginID = "p" + std::to_string(c), .Class = kClasses[c % 3]};
        auto p = r->Acquire({}, {.Host = host, .Caller = caller});
        if (p.ok()) (*p)->Done({.Status = 200, .Latency = std::chrono::milliseconds(40)});
      }
    }
    return r;
  }();
  return *reg;
}

void BM_HistoryFlushOneMinute(benchmark::State& state) {
  auto& reg = Loaded();
  std::size_t class_rows = 0, caller_rows = 0;
  for (const auto& row : reg.StatsRows()) (row.CallerKey.empty() ? class_rows : caller_rows)++;
  auto path = TempFile("history.db");
  std::filesystem::remove(path);
  auto h = db::Open({.dsn = path.string() + std::string(db::kSQLiteParams)});
  if (!h.ok() || ratelimit::history::Store::Migrate(*h)) {
    state.SkipWithError("cannot open the database");
    return;
  }
  std::int64_t minute = 1'800'000'000'000;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh store has no baselines: every row's delta is its whole count.
    ratelimit::history::Store store(*h, reg);
    minute += 60'000;
    state.ResumeTiming();
    if (auto err = store.Flush(clk::TimePoint(std::chrono::milliseconds(minute)))) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
  }
  state.counters["class_rows"] = static_cast<double>(class_rows);
  state.counters["caller_rows"] = static_cast<double>(caller_rows);
  h->Close();
}
BENCHMARK(BM_HistoryFlushOneMinute)->Unit(benchmark::kMillisecond)->Iterations(5);

void Check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_RawSQLiteSameRows(benchmark::State& state) {
  auto& reg = Loaded();
  auto rows = reg.StatsRows();
  auto path = TempFile("raw.db");
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  Check(sqlite3_exec(db,
                     "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                     "CREATE TABLE m (minute INTEGER, host TEXT, class TEXT, requests INTEGER, waited INTEGER,"
                     " wait_ms INTEGER, wait_max_ms INTEGER, rejected INTEGER, status2xx INTEGER, status3xx INTEGER,"
                     " status4xx INTEGER, status429 INTEGER, status5xx INTEGER, errors INTEGER, timeouts INTEGER,"
                     " latency_ms INTEGER, wait_hist TEXT, lat_hist TEXT, PRIMARY KEY (minute, host, class));"
                     "CREATE TABLE c (minute INTEGER, host TEXT, class TEXT, caller_key TEXT, caller TEXT,"
                     " requests INTEGER, waited INTEGER, wait_ms INTEGER, rejected INTEGER, status429 INTEGER,"
                     " errors INTEGER, timeouts INTEGER, wait_hist TEXT,"
                     " PRIMARY KEY (minute, host, class, caller_key));",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_stmt *im = nullptr, *ic = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO m VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &im, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO c VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", -1, &ic, nullptr);
  std::int64_t minute = 1'800'000'000'000;
  for (auto _ : state) {
    minute += 60'000;
    Check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    for (const auto& r : rows) {
      const auto& s = r.Counters;
      const std::string wh = ratelimit::history::EncodeHist(s.WaitHist);
      if (r.CallerKey.empty()) {
        const std::string lh = ratelimit::history::EncodeHist(s.LatHist);
        int i = 1;
        sqlite3_bind_int64(im, i++, minute);
        sqlite3_bind_text(im, i++, r.Host.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(im, i++, r.Class.c_str(), -1, SQLITE_TRANSIENT);
        for (std::int64_t v : {s.Requests, s.Waited, s.WaitMs, s.WaitMaxMs, s.Rejected, s.Status2xx, s.Status3xx,
                               s.Status4xx, s.Status429, s.Status5xx, s.Errors, s.Timeouts, s.LatencyMs}) {
          sqlite3_bind_int64(im, i++, v);
        }
        sqlite3_bind_text(im, i++, wh.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(im, i++, lh.c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(im), db);
        sqlite3_reset(im);
      } else {
        const std::string caller = rec::ToJSON(r.Caller);
        int i = 1;
        sqlite3_bind_int64(ic, i++, minute);
        sqlite3_bind_text(ic, i++, r.Host.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ic, i++, r.Class.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ic, i++, r.CallerKey.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ic, i++, caller.c_str(), -1, SQLITE_TRANSIENT);
        for (std::int64_t v : {s.Requests, s.Waited, s.WaitMs, s.Rejected, s.Status429, s.Errors, s.Timeouts}) {
          sqlite3_bind_int64(ic, i++, v);
        }
        sqlite3_bind_text(ic, i++, wh.c_str(), -1, SQLITE_TRANSIENT);
        Check(sqlite3_step(ic), db);
        sqlite3_reset(ic);
      }
    }
    Check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  }
  sqlite3_finalize(im);
  sqlite3_finalize(ic);
  sqlite3_close(db);
}
BENCHMARK(BM_RawSQLiteSameRows)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
