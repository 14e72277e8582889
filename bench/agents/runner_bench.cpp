// Stream chunks through the run engine against the store alone, in the same
// run, on SQLite files with the same pragmas: 20,000 chunks in 100 steps
//   - through Runner::OnChunk (buffered per task, written in one batch when
//     the step ends, each chunk pushed to a capturing sink at once),
//   - the same events appended straight to the store in 100 batches
//     (goal: the runner takes at most 1.5x that time),
//   - the same events appended one transaction per chunk (goal: the runner
//     at least 10x faster).
//
//   build/bench/agents/agents_runner_bench
//
// The three passes take turns step by step, each first, second and third in
// rotation, so the load of a shared machine falls on all alike.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agentcore/tools.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/store.hpp"
#include "sqlite_store.hpp"
#include "db/store.hpp"
#include "clk/clock.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kSteps = 100;
constexpr int kChunksPerStep = 200;
constexpr const char* kPiece = "a streamed piece of answer text ";

std::string Dir() {
  static const std::string dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "agents-runner-bench-XXXXXX").string();
    return std::string(::mkdtemp(tmpl.data()));
  }();
  return dir;
}

std::unique_ptr<agents::Store> OpenStore(const std::string& name) {
  return agentsbench::OpenSQLiteStore(Dir() + "/" + name);
}

std::string NewTask(agents::Store& st) {
  agents::Session s{.UserID = 1};
  (void)st.CreateSession(context::Background(), s);
  return s.ID;
}

std::map<std::string, double>& Seconds() {
  static std::map<std::string, double> r;
  return r;
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ChunksThroughTheRunner(benchmark::State& state) {
  auto runner_store = OpenStore("runner.db");
  auto batch_store = OpenStore("batches.db");
  auto single_store = OpenStore("single.db");
  if (!runner_store || !batch_store || !single_store) {
    state.SkipWithError("cannot open the stores");
    return;
  }
  clk::Fake clock(clk::FromUnix(1'700'000'000));
  agentcore::Registry registry;
  agents::Runner runner(*runner_store, registry, {.clock = &clock});
  std::atomic<long> pushed{0};
  runner.BrowserPush = [&](std::uint64_t, const std::string&, const json::Value&) { ++pushed; };
  const std::string rt = NewTask(*runner_store), bt = NewTask(*batch_store), st = NewTask(*single_store);
  const std::string data = json::Dump({{"delta", kPiece}});
  const context::Context bg = context::Background();
  double t_runner = 0, t_batches = 0, t_single = 0, t_buffer = 0;
  for (auto _ : state) {
    auto through_runner = [&] {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kChunksPerStep; ++i)
        runner.OnChunk(rt, 1, {.kind = llm::StreamEvent::Kind::kText, .text = kPiece});
      t_buffer += Since(t0);
      runner.FlushChunks(rt);  // what the step's "assistant/message" does first
      t_runner += Since(t0);
    };
    auto in_batches = [&] {
      auto t0 = std::chrono::steady_clock::now();
      std::vector<agentcore::Event> batch;
      batch.reserve(kChunksPerStep);
      for (int i = 0; i < kChunksPerStep; ++i)
        batch.push_back({.SessionID = bt, .Type = "assistant/chunk", .Data = data});
      (void)batch_store->Append(bg, bt, batch);
      t_batches += Since(t0);
    };
    auto singly = [&] {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < kChunksPerStep; ++i) {
        std::vector<agentcore::Event> one = {{.SessionID = st, .Type = "assistant/chunk", .Data = data}};
        (void)single_store->Append(bg, st, one);
      }
      t_single += Since(t0);
    };
    // Each pass goes first, second and third in turn: none always follows the slow one.
    const std::function<void()> passes[3] = {through_runner, in_batches, singly};
    for (int step = 0; step < kSteps; ++step)
      for (int k = 0; k < 3; ++k) passes[(step + k) % 3]();
  }
  auto stored = runner_store->ReadBySession(bg, rt, 0, 0);
  if (!stored.ok() || stored->size() != static_cast<std::size_t>(kSteps * kChunksPerStep) ||
      pushed != kSteps * kChunksPerStep) {
    state.SkipWithError("the runner lost chunks or pushes");
    return;
  }
  Seconds()["runner"] = t_runner;
  Seconds()["batches"] = t_batches;
  Seconds()["single"] = t_single;
  state.counters["runner s"] = t_runner;
  state.counters["of it buffering and pushing s"] = t_buffer;
  state.counters["store batches s"] = t_batches;
  state.counters["store singly s"] = t_single;
}
BENCHMARK(BM_ChunksThroughTheRunner)->Iterations(1)->Unit(benchmark::kSecond);

struct Report {
  ~Report() {
    auto& r = Seconds();
    if (r.count("runner") && r["runner"] > 0) {
      std::printf("runner / store in 100 batches: %.2fx the time (goal <= 1.5x)\n", r["runner"] / r["batches"]);
      std::printf("one transaction per chunk / runner: %.1fx (goal >= 10x)\n", r["single"] / r["runner"]);
    }
    fs::remove_all(Dir());
  }
} report;

}  // namespace
