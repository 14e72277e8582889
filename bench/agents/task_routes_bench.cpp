// The events page of the task routes under wrk, on a loopback listener of
// the HTTP layer serving the task routes over a SQLite store with the
// store's pragmas:
//   - the full page of a 2,000-event task with a warm HTML cache against the
//     same page with "format=md" (goal: at most 1.5x its mean latency, one
//     connection each),
//   - the polling call ("fromSeq" at the last event) against GET /ping of
//     the same routes (goal: at least 0.5x its rate, 8 connections).
//
//   build/bench/agents/agents_task_routes_bench [seconds per wrk run, 5]
//
// Each pair runs twice, alternating, so the load of a shared machine falls
// on both alike; the figures are the mean of the two runs.

#include <stdio.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "agentcore/tools.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/store.hpp"
#include "apps/agents/task_routes.hpp"
#include "server/fill.hpp"
#include "sqlite_store.hpp"
#include "web/app.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kTurns = 200;  // 10 events each

const std::string kAnswer =
    "Here is the plan:\n\n1. Read `src/main.cpp` and **list** the calls.\n2. Move the parser into its own file.\n"
    "3. Run the tests.\n\n```cpp\nint main() { return run(); }\n```\n\nThat keeps the *build* green.";

struct Wrk {
  double rate = 0;        // requests per second
  double latency_us = 0;  // mean
};

double ToMicros(double v, const std::string& unit) {
  if (unit == "ms") return v * 1000;
  if (unit == "s") return v * 1e6;
  return v;  // "us"
}

Wrk RunWrk(const std::string& url, int connections, int seconds) {
  const std::string cmd = "wrk -t" + std::to_string(connections > 1 ? 2 : 1) + " -c" + std::to_string(connections) +
                          " -d" + std::to_string(seconds) + "s " + url + " 2>&1";
  Wrk out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::string text;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) text += buf;
  ::pclose(p);
  std::smatch m;
  if (std::regex_search(text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) out.rate = std::stod(m[1]);
  if (std::regex_search(text, m, std::regex(R"(Latency\s+([0-9.]+)(us|ms|s))")))
    out.latency_us = ToMicros(std::stod(m[1]), m[2]);
  if (text.find("Non-2xx") != std::string::npos || out.rate == 0) std::fprintf(stderr, "wrk %s:\n%s\n", url.c_str(), text.c_str());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  server::ProgramServices services;  // the process-wide objects a server makes at start
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  std::string tmpl = (fs::temp_directory_path() / "agents-task-routes-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  auto store = agentsbench::OpenSQLiteStore(dir + "/agents.db");
  if (!store) {
    std::fprintf(stderr, "cannot open the store\n");
    return 1;
  }
  const context::Context bg = context::Background();
  agents::Session task{.WorkspaceID = "w1", .UserID = 1, .Title = "Refactor"};
  if (store->CreateSession(bg, task)) return 1;
  // 200 turns: a user message, six chunks, the answer, a tool call and its result.
  for (int t = 0; t < kTurns; ++t) {
    std::vector<agentcore::Event> turn;
    turn.push_back({.SessionID = task.ID, .Type = "user/message",
                    .Data = json::Dump({{"text", "Step " + std::to_string(t) + ": please **refactor** `parse()`"}})});
    for (int i = 0; i < 6; ++i)
      turn.push_back({.SessionID = task.ID, .Type = "assistant/chunk", .Data = json::Dump({{"delta", "piece "}})});
    turn.push_back({.SessionID = task.ID, .Type = "assistant/message",
                    .Data = json::Dump({{"text", kAnswer}, {"usage", {{"inputTokens", 900}, {"outputTokens", 120}}}})});
    turn.push_back({.SessionID = task.ID, .Type = "tool/call",
                    .Data = json::Dump({{"id", "c" + std::to_string(t)}, {"name", "read"}, {"args", R"({"path":"a"})"}})});
    turn.push_back({.SessionID = task.ID, .Type = "tool/result",
                    .Data = json::Dump({{"id", "c" + std::to_string(t)}, {"text", std::string(400, 'x')}})});
    if (store->Append(bg, task.ID, turn)) return 1;
  }

  agentcore::Registry registry;
  agents::Runner runner(*store, registry);
  auto routes = std::make_shared<agents::TaskRoutes>(*store, runner, nullptr,
                                                     agents::TaskRoutes::Hooks{.user = [](web::Ctx&) { return 1; }});
  web::App app;
  auto api = app.Group("/api/agents");
  if (agents::TaskRoutes::Mount(api, routes)) return 1;
  auto port = app.Listen("127.0.0.1:0");
  if (!port.ok()) return 1;
  const std::string base = "http://127.0.0.1:" + std::to_string(*port) + "/api/agents";
  const std::string page = base + "/sessions/" + task.ID + "/events";
  const std::string poll = page + "?fromSeq=" + std::to_string(kTurns * 10);

  RunWrk(page, 1, 1);  // warms the HTML cache and the connection paths
  Wrk html, md, polled, ping;
  for (int round = 0; round < 2; ++round) {
    Wrk a = RunWrk(page, 1, seconds), b = RunWrk(page + "?format=md", 1, seconds);
    Wrk c = RunWrk(poll, 8, seconds), d = RunWrk(base + "/ping", 8, seconds);
    html.latency_us += a.latency_us / 2, html.rate += a.rate / 2;
    md.latency_us += b.latency_us / 2, md.rate += b.rate / 2;
    polled.rate += c.rate / 2, polled.latency_us += c.latency_us / 2;
    ping.rate += d.rate / 2, ping.latency_us += d.latency_us / 2;
  }
  std::printf("full page, warm HTML cache: %.0f us mean, %.0f req/s\n", html.latency_us, html.rate);
  std::printf("full page, format=md:       %.0f us mean, %.0f req/s\n", md.latency_us, md.rate);
  std::printf("html / md latency: %.2fx (goal <= 1.5x)\n", html.latency_us / md.latency_us);
  std::printf("poll at the end: %.0f req/s (%.0f us mean)\n", polled.rate, polled.latency_us);
  std::printf("ping:            %.0f req/s (%.0f us mean)\n", ping.rate, ping.latency_us);
  std::printf("poll / ping rate: %.2fx (goal >= 0.5x)\n", polled.rate / ping.rate);
  (void)app.Shutdown(std::chrono::seconds(5));
  fs::remove_all(dir);
  return 0;
}
