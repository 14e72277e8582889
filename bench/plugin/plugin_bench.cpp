// What the plugin call path costs next to what it wraps: HandleCommand on a
// freestanding echo plugin with 1 KiB of parameters against the bare call
// of the same export with the same input through the plugin layer; and a
// compile of the behaviour plugin against an instance made from the
// loader's cached module (`_initialize` included); and what an app pays
// per use of an installed plugin through its plugin manager: the record
// read, the recipe's host functions, the cached instantiation, one command
// and the shutdown.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "conf/config.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "pluginmgr/manager/manager.hpp"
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

// One loader for every thread of the benchmark, as an app's manager has.
pluginmgr::PluginLoader& SharedLoader() {
  static auto loader = [] {
    Init();
    auto l = pluginmgr::PluginLoader::New();
    if (!l.ok()) throw std::runtime_error(l.error().Text());
    return std::move(*l);
  }();
  return *loader;
}

// Instances from the loader's cached module, made and dropped (their
// isolates from the pool and back); `per_second` is all threads together.
void BM_InstantiateCached(benchmark::State& state) {
  auto& loader = SharedLoader();
  pluginmgr::types::PluginInfo rec;
  rec.ID = 1;
  rec.PluginID = "behave";
  rec.Path = Path("behave");
  rec.Enabled = true;
  for (auto _ : state) {
    auto safe = loader.InstanceFromPlugin(context::Background(), "bench", {}, {}, rec);
    if (!safe.ok()) state.SkipWithError(safe.error().Text().c_str());
    benchmark::DoNotOptimize(safe);
  }
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InstantiateCached)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(4);

// A main database in a directory of its own with the echo plugin installed
// under an app whose recipe gives it the log and time functions.
std::shared_ptr<pluginmgr::AppPluginManager> BenchManager() {
  static std::shared_ptr<pluginmgr::AppPluginManager> m = [] {
    Init();
    static auto conf_state = conf::InstallState();
    static auto db_state = db::InstallMainState();
    static const auto dir =
        std::filesystem::temp_directory_path() / ("plugin-manager-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // Removed again when the program ends.
    std::atexit([] { std::filesystem::remove_all(dir); });
    std::filesystem::create_directories(dir);
    files::SetAppDataBaseDir((dir / "appdata").string());
    if (auto err = db::LoadMainDB(db::ExtendedDialector("sqlite", (dir / "bench.db").string()))) {
      throw std::runtime_error(err.Text());
    }
    conf::Init();
    auto mgr = pluginmgr::NewAppPluginManager("bench_app", conf::Instance("bench_app"));
    if (auto err = mgr->RegisterRecipe({.AppID = "bench_app",
                                        .Category = "probe",
                                        .HostFuncFactory = [](const pluginmgr::types::RecipeContext&,
                                                              const pluginmgr::types::PluginInfo& r) {
                                          return global::Result<std::vector<pluginmgr::HostFunction>>(
                                              std::vector<pluginmgr::HostFunction>{
                                                  pluginmgr::NewLoggingHostFunction(r.PluginID),
                                                  pluginmgr::NewTimeHostFunction()});
                                        }})) {
      throw std::runtime_error(err.Text());
    }
    pluginmgr::types::PluginInfo rec{.Path = Path("echo"), .Enabled = true};
    rec.PluginID = "echo";
    rec.Name = "Echo";
    rec.AppID = "bench_app";
    rec.Category = "probe";
    if (auto err = db::MainDB().Insert(rec)) throw std::runtime_error(err.Text());
    return mgr;
  }();
  return m;
}

void BM_ManagerAcquireCommandShutdown(benchmark::State& state) {
  auto m = BenchManager();
  const Command cmd = EchoCommand();
  const auto rctx = pluginmgr::types::NewRecipeContext("bench");
  for (auto _ : state) {
    auto inst = m->GetPluginInstanceWrappedWithRecipe(context::Background(), "echo", rctx, {});
    if (!inst.ok()) {
      state.SkipWithError(inst.error().Text().c_str());
      break;
    }
    auto r = (*inst)->HandleCommand(cmd);
    if (!r.Result) state.SkipWithError(r.Error.c_str());
    (*inst)->Shutdown();
  }
  state.counters["per_second"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ManagerAcquireCommandShutdown)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
