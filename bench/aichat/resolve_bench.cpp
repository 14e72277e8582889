// Resolving one assistant turn over 200 registered tools against writing
// those same client tools as JSON once (what handing them to a model
// provider costs at the least). Goal: resolving costs at most as much.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "aichat/registry.hpp"
#include "aichat/resolve.hpp"
#include "global/json.hpp"

namespace {

constexpr int kTools = 200;

// A registry of 200 tools with descriptions and schemas of a usual size.
struct Catalogue {
  global::Installed<aichat::State> registry = aichat::InstallState();
  std::vector<std::string> names;

  Catalogue() {
    aichat::RegisterScope({.Key = "ai", .Label = "General"});
    for (int i = 0; i < kTools; ++i) {
      std::string name = "tool_" + std::to_string(i);
      aichat::RegisterTool({
          .Name = name,
          .Label = "Tool " + std::to_string(i),
          .UIDescription = "Looks up the *" + name + "* records of the account.",
          .Description = "Query the " + name +
                         " records of the user's account. Returns rows as JSON with the columns id, time, "
                         "symbol, side, amount and price. Use filters to keep the answer short.",
          .InputSchema = R"({"type":"object","properties":{"query":{"type":"string","description":"SQL SELECT )"
                         R"(statement over the tables"},"limit":{"type":"integer","description":"Most rows to )"
                         R"(return"},"title":{"type":"string","description":"One-line summary shown to the user"}},)"
                         R"("required":["query"]})",
          .Execute = [](const context::Context&, std::uint64_t, std::uint64_t,
                        std::string_view) -> global::Result<std::string> { return std::string("ok"); },
          .Scopes = {i % 2 == 0 ? "ai" : "ai:sub"},
      });
      names.push_back(name);
    }
  }
};

Catalogue& Shared() {
  static Catalogue* c = new Catalogue();
  return *c;
}

aichat::TurnOptions Turn() {
  return {.user_id = 7,
          .conversation_id = 3,
          .stream_id = "stream",
          .collector = std::make_shared<aichat::ToolUseCollector>(),
          .allowed_urls = {"https://api.example.com/*"}};
}

void BM_ResolveTurn(benchmark::State& state) {
  Shared();
  for (auto _ : state) {
    auto tools = aichat::ResolveTools("ai:sub", std::nullopt, Turn());
    benchmark::DoNotOptimize(tools.data());
    if (tools.size() != kTools) state.SkipWithError("not every tool resolved");
  }
}
BENCHMARK(BM_ResolveTurn);

void BM_ResolveTurnWithEnabledList(benchmark::State& state) {
  const auto& names = Shared().names;
  const aichat::ToolNames enabled = names;
  for (auto _ : state) {
    auto tools = aichat::ResolveTools("ai:sub", enabled, Turn());
    benchmark::DoNotOptimize(tools.data());
    if (tools.size() != kTools) state.SkipWithError("not every tool resolved");
  }
}
BENCHMARK(BM_ResolveTurnWithEnabledList);

// The provider's tool list: name, description and schema of each tool.
void BM_WriteClientToolsJSON(benchmark::State& state) {
  Shared();
  const auto tools = aichat::ResolveTools("ai:sub", std::nullopt, Turn());
  for (auto _ : state) {
    std::string out = "[";
    for (const auto& t : tools) {
      if (out.size() > 1) out += ',';
      out += "{\"name\":";
      json::AppendString(out, t.Name);
      out += ",\"description\":";
      json::AppendString(out, t.Description);
      out += ",\"input_schema\":";
      out += t.InputSchema;
      out += '}';
    }
    out += ']';
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteClientToolsJSON);

}  // namespace
