// The agents event store on SQLite against the raw SQLite C API in the same
// run, on files with the same pragmas (WAL, synchronous NORMAL):
//   - 100,000 events by Append one per call, and in batches of 50, against
//     raw prepared inserts in transactions of the same sizes (goal: at
//     least 0.5x and 0.7x of raw);
//   - ReadBySession of those 100,000 against a raw select of the same rows
//     (goal: at least 0.7x);
//   - content search over 100,000 messages against the sqlite3 shell's
//     .timer for the same FTS5 statement (goal: at most 1.5x the time).
//
//   build/bench/agents/agents_store_bench
//
// Each benchmark reports events/s (or queries/s); the ratios are what
// matter, printed at the end.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "apps/agents/store.hpp"
#include "sqlite_store.hpp"
#include "db/store.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kEvents = 100'000;
constexpr int kQueries = 200;
constexpr const char* kPayload = R"({"text":"a streamed chunk of assistant text, about sixty bytes"})";

std::string Dir() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "agents-store-bench-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

std::map<std::string, double>& Rates() {
  static std::map<std::string, double> r;
  return r;
}

std::unique_ptr<agents::Store> OpenStore(const std::string& name) {
  return agentsbench::OpenSQLiteStore(Dir() + "/" + name);
}

sqlite3* RawOpen(const std::string& name) {
  const std::string path = Dir() + "/" + name;
  fs::remove(path);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000; "
               "CREATE TABLE agent_session_events (session_id TEXT NOT NULL, seq INTEGER NOT NULL, \"type\" TEXT, "
               "\"time\" INTEGER, data JSON, PRIMARY KEY (session_id, seq))",
               nullptr, nullptr, nullptr);
  return db;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Append and the raw inserts take turns in rounds of 1,000 events, so that
// the load of the shared machine falls on both alike.
void AppendAgainstRaw(benchmark::State& state, int batch) {
  const std::string tag = std::to_string(batch);
  auto st = OpenStore("append" + tag + ".db");
  if (!st) return state.SkipWithError("open failed");
  sqlite3* raw = RawOpen("raw" + tag + ".db");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(raw, "INSERT INTO agent_session_events VALUES (?, ?, ?, ?, ?)", -1, &ins, nullptr);
  const context::Context c;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    for (int round = 0; round < kEvents; round += 1000) {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = round; i < round + 1000; i += batch) {
        std::vector<agentcore::Event> events(batch, agentcore::Event{.SessionID = "s", .Type = "assistant/chunk",
                                                                     .Data = kPayload});
        if (st->Append(c, "s", events)) return state.SkipWithError("append failed");
      }
      ours += Since(t0);
      t0 = std::chrono::steady_clock::now();
      for (int i = round; i < round + 1000; i += batch) {
        sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        for (int j = 0; j < batch; ++j) {
          sqlite3_bind_text(ins, 1, "s", -1, SQLITE_STATIC);
          sqlite3_bind_int64(ins, 2, i + j + 1);
          sqlite3_bind_text(ins, 3, "assistant/chunk", -1, SQLITE_STATIC);
          sqlite3_bind_int64(ins, 4, 1700000000000);
          sqlite3_bind_text(ins, 5, kPayload, -1, SQLITE_STATIC);
          if (sqlite3_step(ins) != SQLITE_DONE) return state.SkipWithError("raw insert failed");
          sqlite3_reset(ins);
        }
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
      }
      theirs += Since(t0);
    }
  }
  sqlite3_finalize(ins);
  Rates()["append" + tag] = kEvents / ours;
  Rates()["raw" + tag] = kEvents / theirs;
  state.counters["events/s"] = Rates()["append" + tag];
  state.counters["raw events/s"] = Rates()["raw" + tag];
  if (batch == 50) {
    // Five reads of the whole log each, in turn; the best of each counts.
    sqlite3_stmt* sel = nullptr;
    sqlite3_prepare_v2(raw,
                       "SELECT session_id, seq, \"type\", \"time\", data FROM agent_session_events WHERE session_id = "
                       "? AND seq > ? ORDER BY seq",
                       -1, &sel, nullptr);
    double best_ours = 1e9, best_raw = 1e9;
    for (int k = 0; k < 5; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      auto log = st->ReadBySession(c, "s", 0, 0);
      best_ours = std::min(best_ours, Since(t0));
      if (!log.ok() || log->size() != kEvents) return state.SkipWithError("read failed");
      t0 = std::chrono::steady_clock::now();
      sqlite3_bind_text(sel, 1, "s", -1, SQLITE_STATIC);
      sqlite3_bind_int64(sel, 2, 0);
      std::vector<agentcore::Event> out;
      while (sqlite3_step(sel) == SQLITE_ROW)
        out.push_back({.SessionID = reinterpret_cast<const char*>(sqlite3_column_text(sel, 0)),
                       .Seq = sqlite3_column_int64(sel, 1),
                       .Type = reinterpret_cast<const char*>(sqlite3_column_text(sel, 2)),
                       .Time = sqlite3_column_int64(sel, 3),
                       .Data = reinterpret_cast<const char*>(sqlite3_column_text(sel, 4))});
      sqlite3_reset(sel);
      best_raw = std::min(best_raw, Since(t0));
      if (out.size() != kEvents) return state.SkipWithError("raw read failed");
    }
    sqlite3_finalize(sel);
    Rates()["read"] = kEvents / best_ours;
    Rates()["rawread"] = kEvents / best_raw;
    state.counters["read events/s"] = Rates()["read"];
    state.counters["raw read events/s"] = Rates()["rawread"];
  }
  sqlite3_close(raw);
}

void BM_AppendSingly(benchmark::State& state) { AppendAgainstRaw(state, 1); }
void BM_AppendBatches50(benchmark::State& state) { AppendAgainstRaw(state, 50); }
BENCHMARK(BM_AppendSingly)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_AppendBatches50)->Iterations(1)->Unit(benchmark::kSecond);

// 100,000 messages, one in 100 holding the phrase searched for.
void BM_ContentSearch(benchmark::State& state) {
  auto st = OpenStore("search.db");
  if (!st) return state.SkipWithError("open failed");
  const context::Context c;
  agents::Session s{.UserID = 1};
  if (st->CreateSession(c, s)) return state.SkipWithError("create failed");
  const char* words[] = {"alpha", "build", "cargo", "delta", "error", "fetch", "graph", "hover", "index", "jolly"};
  for (int i = 0; i < kEvents; i += 500) {
    std::vector<agentcore::Event> batch;
    for (int j = i; j < i + 500; ++j) {
      std::string text = "message " + std::to_string(j) + ":";
      for (int k = 0; k < 12; ++k) text += std::string(" ") + words[(j * 7 + k * 3) % 10];
      if (j % 100 == 0) text += " failing migration step";
      batch.push_back({.SessionID = s.ID, .Type = "user/message", .Data = json::Value{{"text", text}}.dump()});
    }
    if (st->Append(c, s.ID, batch)) return state.SkipWithError("fill failed");
  }
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int q = 0; q < kQueries; ++q) {
      auto hits = st->Search(c, {.Query = "failing migration", .Mode = "content", .UserID = 1});
      if (!hits.ok() || hits->size() != 50) return state.SkipWithError("search failed");
    }
    secs = Since(t0);
  }
  Rates()["search"] = kQueries / secs;
  state.counters["queries/s"] = Rates()["search"];

  // The same statement in the sqlite3 shell, its own timer summed.
  const std::string script = Dir() + "/search.sql";
  {
    FILE* f = std::fopen(script.c_str(), "w");
    std::fputs(".output /dev/null\n.timer on\n", f);
    for (int q = 0; q < kQueries; ++q)
      std::fputs("SELECT m.session_id, m.role, snippet(agent_search_fts, 2, '[', ']', '…', 24) FROM agent_search_fts "
                 "m JOIN agent_sessions s ON s.id = m.session_id WHERE agent_search_fts MATCH '\"failing migration\"' "
                 "AND s.user_id = 1 AND s.deleted_at IS NULL LIMIT 50;\n",
                 f);
    std::fclose(f);
  }
  const std::string cmd = "/usr/bin/sqlite3 " + Dir() + "/search.db < " + script + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return state.SkipWithError("sqlite3 shell missing");
  std::string out;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  const std::regex re(R"(Run Time: real ([0-9.]+))");
  double shell = 0;
  int runs = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it, ++runs)
    shell += std::stod((*it)[1]);
  if (runs != kQueries) return state.SkipWithError("sqlite3 shell timer output not understood");
  Rates()["shell"] = kQueries / shell;
  state.counters["shell queries/s"] = Rates()["shell"];
}
BENCHMARK(BM_ContentSearch)->Iterations(1)->Unit(benchmark::kSecond);

struct Report {
  ~Report() {
    auto& r = Rates();
    if (r.count("raw1") && r.count("append1"))
      std::printf("Append singly / raw:         %.2fx (goal >= 0.5x)\n", r["append1"] / r["raw1"]);
    if (r.count("raw50") && r.count("append50"))
      std::printf("Append batches of 50 / raw:  %.2fx (goal >= 0.7x)\n", r["append50"] / r["raw50"]);
    if (r.count("rawread") && r.count("read"))
      std::printf("ReadBySession / raw select:  %.2fx (goal >= 0.7x)\n", r["read"] / r["rawread"]);
    if (r.count("shell") && r.count("search"))
      std::printf("Search time / sqlite3 shell: %.2fx (goal <= 1.5x)\n", r["shell"] / r["search"]);
    fs::remove_all(Dir());
  }
} report;

}  // namespace
