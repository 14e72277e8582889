// GET /conversations/{id}/messages of a chat of 2,000 events, through the
// routes on an in-process web app, against ReadBySession of the same
// events alone, in the same run (goal: at most 1.5x the read's time); the
// route once more after a commit to the store, when its kept reply is
// stale.
//
//   build/bench/agents/agents_chat_messages_bench
//
// The log mixes user messages, answers with usage, tool calls and results.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agentcore/tools.hpp"
#include "apps/agents/aichat_compat.hpp"
#include "apps/agents/chat_projection.hpp"
#include "apps/agents/runner.hpp"
#include "global/json.hpp"
#include "sqlite_store.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

namespace fs = std::filesystem;
constexpr int kEvents = 2000;

struct Fixture {
  std::unique_ptr<agents::Store> store;
  agentcore::Registry registry;
  std::unique_ptr<agents::Runner> runner;
  std::shared_ptr<agents::ChatRoutes> routes;
  web::App app;
  std::optional<web::RouteGroup> group;
  std::optional<web::TestClient> client;
  std::string id;
};

Fixture& F() {
  static Fixture* f = [] {
    auto* f = new Fixture();
    std::string tmpl = (fs::temp_directory_path() / "agents-chat-bench-XXXXXX").string();
    const std::string dir = ::mkdtemp(tmpl.data());
    f->store = agentsbench::OpenSQLiteStore(dir + "/agents.db");
    auto row = f->store->CreateChatSession({}, 1, "ai", "bench", "", "", 0, false, 0, 0);
    f->id = row->ID;
    std::vector<agentcore::Event> evs;
    for (int i = 0; i < kEvents; ++i) {
      json::Value d;
      std::string type;
      switch (i % 4) {
        case 0: type = "user/message"; d = {{"text", "question number " + std::to_string(i)}}; break;
        case 1:
          type = "assistant/message";
          d = {{"text", std::string(300, 'a')}, {"usage", {{"inputTokens", 100}, {"outputTokens", 20}}}};
          break;
        case 2: type = "tool/call"; d = {{"callID", "c" + std::to_string(i)}, {"name", "t"}, {"args", R"({"q":1})"}}; break;
        default: type = "tool/result"; d = {{"callID", "c" + std::to_string(i - 1)}, {"name", "t"}, {"text", std::string(400, 'r')}};
      }
      evs.push_back({.SessionID = f->id, .Type = type, .Data = json::Dump(d)});
    }
    (void)f->store->Append({}, f->id, evs);
    f->runner = std::make_unique<agents::Runner>(*f->store, f->registry);
    f->routes = std::make_shared<agents::ChatRoutes>(*f->store, *f->runner, nullptr, [](web::Ctx&) { return std::uint64_t{1}; });
    f->group.emplace(f->app.Group("/api/aichat"));
    (void)agents::ChatRoutes::Mount(*f->group, f->routes);
    f->client.emplace(f->app);
    return f;
  }();
  return *f;
}

void BM_ReadBySession(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto log = f.store->ReadBySession({}, f.id, 0, 0);
    benchmark::DoNotOptimize(log);
  }
}

void BM_GetMessages(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto r = f.client->Do({.method = "GET", .target = "/api/aichat/conversations/" + f.id + "/messages"});
    if (r.status != 200) state.SkipWithError("status");
    benchmark::DoNotOptimize(r);
  }
}

// The same with a commit to the store before each call (untimed), so the
// kept reply is stale and the route reads, projects and writes it again.
void BM_GetMessagesAfterACommit(benchmark::State& state) {
  Fixture& f = F();
  (void)f.store->DB().Exec("CREATE TABLE IF NOT EXISTS bench_touch (n INTEGER)");
  for (auto _ : state) {
    state.PauseTiming();
    (void)f.store->DB().Exec("INSERT INTO bench_touch (n) VALUES (1)");
    state.ResumeTiming();
    auto r = f.client->Do({.method = "GET", .target = "/api/aichat/conversations/" + f.id + "/messages"});
    if (r.status != 200) state.SkipWithError("status");
    benchmark::DoNotOptimize(r);
  }
}

// The two parts of the route's own work, for the profile of the gap.
void BM_Projection(benchmark::State& state) {
  Fixture& f = F();
  auto log = f.store->ReadBySession({}, f.id, 0, 0);
  for (auto _ : state) benchmark::DoNotOptimize(agents::ProjectChatMessages(f.id, *log, nullptr));
}

void BM_Render(benchmark::State& state) {
  Fixture& f = F();
  auto log = f.store->ReadBySession({}, f.id, 0, 0);
  auto list = agents::ProjectChatMessages(f.id, *log, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(agents::RenderJSON(list));
}

BENCHMARK(BM_ReadBySession)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetMessages)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_GetMessagesAfterACommit)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Projection)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
