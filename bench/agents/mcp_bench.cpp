// "echo" calls per second on the npm MCP test server (server-everything)
// over stdio: through the agent tool of the MCP manager against the npm
// SDK client's callTool loop on the same server, one call after the other
// on both sides (goal: at least 1x). Each side starts its own server
// process and times only its loop, after 100 warm-up calls.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "apps/agents/mcp/manager.hpp"
#include "global/format.hpp"
#include "support/run_process.hpp"

namespace {

namespace mcp = agents::mcp;

constexpr int kCalls = 3000;

void BM_EchoSDKClient(benchmark::State& state) {
  for (auto _ : state) {
    auto r = testsupport::RunProcess({"/usr/bin/node", MCP_SDK_ECHO, NODE_MCP_MODULES, MCP_EVERYTHING, std::to_string(kCalls)});
    if (r.status != 0) {
      state.SkipWithError("the SDK client failed");
      return;
    }
    state.counters["calls_per_s"] = std::stod(r.out);
  }
}
BENCHMARK(BM_EchoSDKClient)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EchoMcpTool(benchmark::State& state) {
  const mcp::ServerConfig ev{.Name = "ev", .Transport = "stdio", .Command = "node",
                             .Args = {MCP_EVERYTHING, "stdio"}, .Enabled = true};
  for (auto _ : state) {
    mcp::ServerManager m;
    (void)m.UserTools(context::Background(), 1, {ev});
    // The server adds tools once initialised and says so, which replaces
    // the first generation in the background: take the tool after that.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::shared_ptr<mcp::McpTool> echo;
    for (const auto& t : m.UserTools(context::Background(), 1, {ev})) {
      if (t->Name() == "mcp__ev__echo") echo = t;
    }
    if (!echo) {
      state.SkipWithError("no echo tool");
      return;
    }
    agentcore::ToolRequest req;
    req.Args = R"({"message":"hi"})";
    auto call = [&] {
      auto r = echo->Execute(context::Background(), req);
      return r.ok() && r->Text == "Echo: hi";
    };
    for (int i = 0; i < 100; ++i) call();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      if (!call()) {
        state.SkipWithError("echo failed");
        return;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["calls_per_s"] = kCalls / seconds;
  }
}
BENCHMARK(BM_EchoMcpTool)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
