// Messages parked on a task and fired at its end against the same messages
// sent straight to the run engine's intake, in the same run, on SQLite
// files with the same pragmas: 1,000 tasks wait on one task; its end
// (EvaluateTriggers with "done") moves each row to "fired" and sends the
// account and the text through Runner::SendMessage; the other pass sends
// the same 1,000 texts through SendMessage directly (goal: the fired pass
// reaches at least 0.8x the direct pass's rate).
//
//   build/bench/agents/agents_triggers_bench
//
// The started runs have no model and end at once; each pass waits for them
// before the next round, untimed. Rounds alternate which pass goes first.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentcore/tools.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/store.hpp"
#include "apps/agents/triggers.hpp"
#include "sqlite_store.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kTasks = 1000;
constexpr int kRounds = 3;

std::string Dir() {
  std::string tmpl = (fs::temp_directory_path() / "agents-triggers-bench-XXXXXX").string();
  return std::string(::mkdtemp(tmpl.data()));
}

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Side {
  std::unique_ptr<agents::Store> store;
  std::unique_ptr<agents::Runner> runner;
  std::vector<std::string> tasks;
  std::string trigger;
};

Side Open(const std::string& path, agentcore::Registry& registry) {
  Side s;
  s.store = agentsbench::OpenSQLiteStore(path);
  if (!s.store) return s;
  s.runner = std::make_unique<agents::Runner>(*s.store, registry);
  s.runner->BrowserPush = [](std::uint64_t, const std::string&, const json::Value&) {};
  agents::Session t{.UserID = 1, .Title = "trigger"};
  (void)s.store->CreateSession(context::Background(), t);
  s.trigger = t.ID;
  for (int i = 0; i < kTasks; ++i) {
    agents::Session w{.UserID = 1, .Title = "waiter", .ParentSessionID = s.trigger, .TriggerOn = "success"};
    (void)s.store->CreateSession(context::Background(), w);
    s.tasks.push_back(w.ID);
  }
  return s;
}

void WaitIdle(Side& s) {
  for (const auto& id : s.tasks)
    while (s.runner->IsRunning(id)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_FiredAgainstDirect(benchmark::State& state) {
  const std::string dir = Dir();
  agentcore::Registry registry;
  Side fired = Open(dir + "/fired.db", registry), direct = Open(dir + "/direct.db", registry);
  if (!fired.store || !direct.store) {
    state.SkipWithError("cannot open the stores");
    return;
  }
  agents::Triggers trig({.store = fired.store.get(), .runner = [&] { return fired.runner.get(); }});
  double t_fired = 0, t_direct = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // Parking is set-up, not measured.
      for (const auto& id : fired.tasks) (void)trig.HandleUserTurn(context::Background(), 1, id, "carry on", {});
      auto fire = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        trig.EvaluateTriggers(fired.trigger, "done");
        t_fired += Since(t0);
        WaitIdle(fired);
      };
      auto send = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        for (const auto& id : direct.tasks)
          (void)direct.runner->SendMessage(context::Background(), 1, id, "carry on", 0, "", "");
        t_direct += Since(t0);
        WaitIdle(direct);
      };
      if (round % 2 == 0) {
        fire();
        send();
      } else {
        send();
        fire();
      }
    }
  }
  state.counters["fired s"] = t_fired;
  state.counters["direct s"] = t_direct;
  std::printf("fired at the trigger's end / straight to the intake: %.2fx the rate (goal >= 0.8x)\n",
              t_direct / t_fired);
  fired.runner.reset();
  direct.runner.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_FiredAgainstDirect)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
