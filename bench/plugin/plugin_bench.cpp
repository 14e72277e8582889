// What the plugin call path costs next to what it wraps: HandleCommand on a
// freestanding echo plugin with 1 KiB of parameters against the bare call
// of the same export with the same input through the plugin layer; and a
// compile of the behaviour plugin against an instance made from the
// loader's cached module (`_initialize` included).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "context/context.hpp"
#include "pluginmgr/instance/instance.hpp"
#include "pluginmgr/loader.hpp"
#include "global/rec.hpp"
#include "scripting/runtime.hpp"
#include "wasm/plugin/plugin.hpp"

namespace {

using pluginmgr::types::Command;

std::string Path(const char* name) { return std::string(TEST_PLUGIN_DIR) + "/" + name + ".wasm"; }

void Init() {
  if (scripting::InitPlatform()) throw std::runtime_error("V8 did not start");
}

Command EchoCommand() {
  // 1 KiB of parameters.
  return Command{.Name = "echo", .Params = json::Value::object({{"payload", std::string(1024, 'p')}})};
}

std::unique_ptr<wasm::plugin::Plugin> EchoPlugin() {
  auto compiled = wasm::plugin::CompiledPlugin::Compile({.wasm_path = Path("echo")});
  if (!compiled.ok()) throw std::runtime_error(compiled.error().Text());
  auto p = (*compiled)->Instantiate(context::Background());
  if (!p.ok()) throw std::runtime_error(p.error().Text());
  return std::move(*p);
}

void BM_BareExportCall(benchmark::State& state) {
  Init();
  auto p = EchoPlugin();
  const std::string input = rec::ToJSON(EchoCommand());
  for (auto _ : state) {
    auto r = p->Call(context::Background(), "handle_command", input);
    if (r.error) state.SkipWithError(r.error.Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BareExportCall)->Unit(benchmark::kMicrosecond);

void BM_HandleCommand(benchmark::State& state) {
  Init();
  auto safe = pluginmgr::instance::NewSafePlugin(EchoPlugin());
  auto inst = pluginmgr::instance::NewPluginInstance(
      context::Background(), safe, pluginmgr::instance::WrapPluginInfo(1, "echo", "Echo", "1.0.0"),
      {pluginmgr::instance::WithCallTimeout(std::chrono::seconds(30))});
  if (!inst.ok()) throw std::runtime_error(inst.error().Text());
  const Command cmd = EchoCommand();
  for (auto _ : state) {
    auto r = (*inst)->HandleCommand(cmd);
    if (!r.Result) state.SkipWithError(r.Error.c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_HandleCommand)->Unit(benchmark::kMicrosecond);

void BM_Compile(benchmark::State& state) {
  Init();
  for (auto _ : state) {
    auto c = wasm::plugin::CompiledPlugin::Compile({.wasm_path = Path("behave")});
    if (!c.ok()) state.SkipWithError(c.error().Text().c_str());
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

void BM_InstantiateCached(benchmark::State& state) {
  Init();
  auto loader = pluginmgr::PluginLoader::New();
  if (!loader.ok()) throw std::runtime_error(loader.error().Text());
  pluginmgr::types::PluginInfo rec;
  rec.ID = 1;
  rec.PluginID = "behave";
  rec.Path = Path("behave");
  rec.Enabled = true;
  for (auto _ : state) {
    auto safe = (*loader)->InstanceFromPlugin(context::Background(), "bench", {}, {}, rec);
    if (!safe.ok()) state.SkipWithError(safe.error().Text().c_str());
    benchmark::DoNotOptimize(safe);
  }
}
BENCHMARK(BM_InstantiateCached)->Unit(benchmark::kMicrosecond);

}  // namespace
