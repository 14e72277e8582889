// 10,000 tool-call updates of an outside coding agent's turn through the
// run engine (5,000 calls, each reported running then completed: a
// tool/call and a tool/result event and two pushes per call) against the
// store appending the same 10,000 events one at a time, each on a SQLite
// file with the program's pragmas (goal: the turn's updates take at most
// 1.3x the appends).
//
//   build/bench/agents/agents_cli_turn_bench
//
// The runtime is a fake registered for a service of its own; the timed span
// runs from its first update to its last, so the turn's start and end are
// not counted. Rounds alternate which side goes first.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agentcore/cli.hpp"
#include "agentcore/events.hpp"
#include "agentcore/tools.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/store.hpp"
#include "sqlite_store.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kCalls = 5000;
constexpr int kRounds = 3;

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string Args(int i) { return "{\"path\":\"src/file" + std::to_string(i) + ".cpp\"}"; }
std::string Output(int i) { return "contents of file " + std::to_string(i); }

// Reports kCalls calls, each running and then completed, and keeps the
// time the updates took.
class UpdatesRuntime : public agentcore::CLIRuntime {
 public:
  explicit UpdatesRuntime(double* took) : took_(took) {}
  global::Error RunTurn(const context::Context&, const agentcore::CLITurn&, const agentcore::CLITurnEvents& ev) override {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const std::string id = "call-" + std::to_string(i);
      ev.ToolCall({.ID = id, .Name = "Read", .Kind = "read", .Status = "in_progress", .RawInput = Args(i)});
      ev.ToolCall({.ID = id, .Name = "Read", .Kind = "read", .Status = "completed", .RawInput = Args(i),
                   .ContentText = Output(i)});
    }
    *took_ += Since(t0);
    return {};
  }

 private:
  double* took_;
};

void BM_UpdatesAgainstAppends(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "agents-cli-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  double t_turn = 0, t_append = 0;
  agentcore::EnsureCLIRuntime("bench-updates", [&t_turn](const agentcore::CLIConfig&) {
    return global::Result<std::shared_ptr<agentcore::CLIRuntime>>(std::make_shared<UpdatesRuntime>(&t_turn));
  });
  auto turn_store = agentsbench::OpenSQLiteStore(dir + "/turn.db");
  auto append_store = agentsbench::OpenSQLiteStore(dir + "/append.db");
  if (!turn_store || !append_store) {
    state.SkipWithError("cannot open the stores");
    return;
  }
  agentcore::Registry registry;
  agents::Runner runner(*turn_store, registry);
  runner.BrowserPush = [](std::uint64_t, const std::string&, const json::Value&) {};
  runner.LoadConnection = [](std::uint64_t id) -> global::Result<agents::RunConnection> {
    return agents::RunConnection{.ID = id, .UserID = 1, .Service = "bench-updates"};
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto turn = [&] {
        agents::Session s{.UserID = 1, .Title = "bench", .Model = "m", .ConnectionID = 1};
        (void)turn_store->CreateSession(context::Background(), s);
        (void)runner.SendMessage(context::Background(), 1, s.ID, "go", 0, "", "");
        runner.WaitForRunEnd(context::Background(), 1, s.ID);
      };
      auto append = [&] {
        agents::Session s{.UserID = 1, .Title = "bench"};
        (void)append_store->CreateSession(context::Background(), s);
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kCalls; ++i) {
          const std::string id = "call-" + std::to_string(i);
          std::vector<agentcore::Event> call = {
              {.SessionID = s.ID,
               .Type = std::string(agentcore::kToolCall),
               .Data = json::Dump(json::Value{{"callID", id}, {"name", "Read"}, {"args", Args(i)}})}};
          (void)append_store->Append(context::Background(), s.ID, call);
          std::vector<agentcore::Event> result = {
              {.SessionID = s.ID,
               .Type = std::string(agentcore::kToolResult),
               .Data = json::Dump(
                   json::Value{{"callID", id}, {"name", "Read"}, {"text", Output(i)}, {"isError", false}})}};
          (void)append_store->Append(context::Background(), s.ID, result);
        }
        t_append += Since(t0);
      };
      if (round % 2 == 0) {
        turn();
        append();
      } else {
        append();
        turn();
      }
    }
  }
  state.counters["turn s"] = t_turn;
  state.counters["append s"] = t_append;
  std::printf("tool-call updates through the turn / the store's appends: %.2fx the time (goal <= 1.3x)\n",
              t_turn / t_append);
  fs::remove_all(dir);
}
BENCHMARK(BM_UpdatesAgainstAppends)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
