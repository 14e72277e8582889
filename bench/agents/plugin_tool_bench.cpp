// Agent tool calls of a WASM plugin against the bare export call of the same
// module. The tool is the agent_tool test plugin installed through the
// agents' plugin routes of the running test edition and taken from the
// app's tool registry after a restart, so each call goes the whole way a run
// takes: an instance from the app's plugin manager with the agent-tool host
// functions, the "call" command, its answer and the instance's end. The
// bare forms call "handle_command" with the same command text on one
// instance of the same file made once with inert host functions, and on a
// fresh instance of it for each call (the tool makes one for every call).
//
//   agents_plugin_tool_bench --benchmark_min_time=2
//
// The ratio of the two rates in one run is the figure.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "agentcore/tools.hpp"
#include "appcore/registry.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/plugin_tools.hpp"
#include "conf/config.hpp"
#include "context/context.hpp"
#include "fsbrowse/keys.hpp"
#include "global/json.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/types/command.hpp"
#include "global/rec.hpp"
#include "scripting/runtime.hpp"
#include "support/world.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"
#include "wasm/plugin/plugin.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kArgs = R"({"op":"ping"})";

struct World {
  fs::path dir;
  std::optional<testsupport::RunningServer> server;
  std::optional<testsupport::RawClient> admin;
  agentcore::ToolPtr tool;
  std::uint64_t uid = 0;
  std::string error;

  ~World() {
    tool.reset();
    admin.reset();
    server.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string Start(World& w) {
  w.server.emplace(testsupport::ServerOptions{.hooks = {.program = testedition::MakeProgram()}, .dir = w.dir / "server"});
  if (!w.server->Unavailable().empty()) return w.server->Unavailable();
  if (!w.server->WaitReady()) return "server not ready";
  w.admin.emplace(w.server->Port());
  return {};
}

std::string Setup(World& w) {
  w.dir = fs::temp_directory_path() / ("agents-plugin-tool-bench-" + std::to_string(::getpid()));
  fs::remove_all(w.dir);
  fs::create_directories(w.dir / "picker");
  if (auto e = Start(w); !e.empty()) return e;
  w.admin->SignUpAndIn("root@example.org", "rootuser", "Secret-123");
  w.admin->Send("POST", "/api/apps/enable", R"({"appId":"brimel_agents"})");
  fs::copy_file(std::string(TEST_PLUGIN_DIR) + "/agent_tool.wasm", w.dir / "picker" / "agent_tool.wasm",
                fs::copy_options::overwrite_existing);
  if (conf::Instance(conf::kCoreAppID).SetString(0, fsbrowse::kFilePickerRoot.name, (w.dir / "picker").string())) {
    return "picker root";
  }
  json::Value prepared = json::Value::parse(
      w.admin->Send("POST", "/api/agents/plugins/install", json::Value{{"path", "/agent_tool.wasm"}}.dump()).body, nullptr,
      false);
  if (prepared.value("result", false) != true) return "install: " + prepared.dump();
  json::Value confirmed = json::Value::parse(
      w.admin->Send("POST", "/api/agents/plugins/install/confirm", prepared["data"]["newPlugin"].dump()).body,
      nullptr, false);
  if (confirmed.value("result", false) != true) return "confirm: " + confirmed.dump();
  // Installed plugins join the tools at the next start.
  w.admin.reset();
  w.server.reset();
  if (auto e = Start(w); !e.empty()) return e;
  auto app = std::dynamic_pointer_cast<agents::AgentsApp>(apps::Get()->Find("brimel_agents"));
  if (!app) return "no agents app";
  auto [tool, found] = app->Tools().Get("workspace_probe");
  if (!found) return "the plugin tool is not registered";
  w.tool = tool;
  return {};
}

World& TheWorld() { return benchsupport::SharedWorld<World>(&Setup); }

void BM_PluginToolCall(benchmark::State& state) {
  World& w = TheWorld();
  if (!w.error.empty()) return state.SkipWithError(w.error.c_str());
  const fs::path ws = w.dir / "workspace";
  fs::create_directories(ws);
  agentcore::ToolRequest req{.CallID = "c1", .SessionID = "task-1", .UserID = 1, .Args = kArgs};
  req.WorkspacePath = ws.string();
  for (auto _ : state) {
    auto r = w.tool->Execute(context::Background(), req);
    if (!r.ok() || r->IsError || r->Text.find("pong") == std::string::npos) {
      return state.SkipWithError(r.ok() ? r->Text.c_str() : r.error().Text().c_str());
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The bare module: compiled once with inert host functions.
std::shared_ptr<wasm::plugin::CompiledPlugin> BareModule(benchmark::State& state) {
  if (scripting::InitPlatform()) {
    state.SkipWithError("V8 did not start");
    return nullptr;
  }
  auto compiled = wasm::plugin::CompiledPlugin::Compile(
      {.wasm_path = std::string(TEST_PLUGIN_DIR) + "/agent_tool.wasm"},
      {.functions = pluginmgr::DummyHostFunctionsFor(
           {"kv_get", "kv_set", "fs_read", "fs_write", "fs_list", "market_data", "log_record", "time_now"})});
  if (!compiled.ok()) {
    state.SkipWithError(compiled.error().Text().c_str());
    return nullptr;
  }
  return std::move(*compiled);
}

const std::string& CommandText() {
  static const std::string text = rec::ToJSON(pluginmgr::types::Command{
      .Name = "call", .Params = json::Value{{"args", json::Value{{"op", "ping"}}}}});
  return text;
}

// One "call" command with the ping through the export; false (the run
// skipped) when it does not answer.
bool Ping(benchmark::State& state, wasm::plugin::Plugin& plugin) {
  auto r = plugin.Call(context::Background(), "handle_command", CommandText());
  if (r.error || r.output.find("pong") == std::string::npos) {
    state.SkipWithError(r.error ? r.error.Text().c_str() : r.output.c_str());
    return false;
  }
  benchmark::DoNotOptimize(r);
  return true;
}

// The bare export call: one instance of the same module, the same command
// text, no host function doing anything.
void BM_BareExportCall(benchmark::State& state) {
  auto module = BareModule(state);
  if (!module) return;
  auto plugin = module->Instantiate(context::Background());
  if (!plugin.ok()) return state.SkipWithError(plugin.error().Text().c_str());
  for (auto _ : state) {
    if (!Ping(state, **plugin)) return;
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The bare form of what each tool call must do: a fresh instance of the
// compiled module for the one call, then let go.
void BM_BareInstanceAndCall(benchmark::State& state) {
  auto module = BareModule(state);
  if (!module) return;
  for (auto _ : state) {
    auto plugin = module->Instantiate(context::Background());
    if (!plugin.ok()) return state.SkipWithError(plugin.error().Text().c_str());
    if (!Ping(state, **plugin)) return;
  }
  state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PluginToolCall)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareExportCall)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BareInstanceAndCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
