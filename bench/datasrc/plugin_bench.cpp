// A plugin-backed connection's candles: GetOHLCV of 500 candles through the
// typed client, the manager's request path and the plugin-backed source (no
// cached answer: the plugin's answer carries no lifetime; the variant
// without rate rules, so no limiter waits), against the bare
// `handle_command` call of the same module with the same command. Both
// include the plugin's own fetch from a loopback upstream.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "datasrc/datasrc.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "datasrc/plugin/plugin.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "pluginmgr/ws/manager.hpp"
#include "scripting/runtime.hpp"
#include "support/loopback_http_server.hpp"
#include "wasm/plugin/plugin.hpp"

namespace {

namespace fs = std::filesystem;
namespace dp = datasrc::plugin;

std::string Candles(int n) {
  std::string body = "[";
  for (int i = 0; i < n; ++i) {
    if (i) body += ',';
    body += "{\"openTime\":" + std::to_string(60 * (i + 1)) +
            ",\"open\":\"100.5\",\"high\":\"101.25\",\"low\":\"99.75\",\"close\":\"100.75\",\"volume\":\"12.5\","
            "\"isClosed\":true}";
  }
  return body + "]";
}

struct Setup {
  Setup() : rest([body = Candles(500)](const testsupport::Request&) { return testsupport::Reply{.body = body}; }) {
    dir = fs::temp_directory_path() / ("datasrc-plugin-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (db::LoadMainDB(db::ExtendedDialector("sqlite", (dir / "main.db").string()))) std::abort();
    auto secret = enc::GenerateEncryptionSecret();
    if (!secret.ok() || enc::Init({.encryption_secret = *secret})) std::abort();
    if (db::Migrate(db::MainDB(), rec::Info<datasrc::Connection>())) std::abort();
    auto m = datasrc::DataSourceManager::New({.data_dir = dir.string()});
    if (!m.ok()) std::abort();
    manager = *m;
    datasrc::SetManager(manager);
    if (scripting::InitPlatform()) std::abort();
    pluginmgr::types::PluginInfo record;
    record.PluginID = "exchange";
    record.Category = "cex";
    record.Resources.AllowedNetworkTargets.push_back({.Pattern = rest.URL() + "/*"});
    auto fns = dp::ExchangeHostFunctions(pluginmgr::types::NewRecipeContext(dp::kPurpose).WithMetaCall(true), record);
    if (!fns.ok()) std::abort();
    auto compiled = wasm::plugin::CompiledPlugin::Compile(
        {.wasm_path = std::string(TEST_PLUGIN_DIR) + "/exchange_legacy.wasm"}, {.functions = *fns});
    if (!compiled.ok()) std::abort();
    auto inst = (*compiled)->Instantiate(context::Background());
    if (!inst.ok()) std::abort();
    safe = pluginmgr::instance::NewSafePlugin(std::move(*inst));
    manager->Registry().RegisterPluginFactory([this](const datasrc::Connection& c) {
      return dp::NewPluginDataSource(context::Background(), c, safe, std::make_shared<pluginmgr::ws::Manager>(),
                                     manager->RateLimiter(), &manager->Cache());
    });
    datasrc::Connection c{.Label = "ex", .UserID = 1, .Type = "plugin", .Service = "exchange", .Category = "cex",
                          .PluginID = "exchange", .Configuration = {{"apiKey", "k"}, {"restBase", rest.URL()}}};
    auto fields = dp::ConfigFieldsFromPlugin(*safe);
    if (!fields.ok()) std::abort();
    c.SetConfigFields(*fields);  // the key is stored sealed, as the routes store it
    if (core_insert(c)) std::abort();
    id = c.ID;
    params.Market.Symbol = "BTC/USDT";
    params.Market.AssetType = "spot";
    params.Timeframe = "1m";
    params.Limit = 500;
    // The instance is built (and init has run) before either loop.
    auto first = datasrc::helpers::exchange::ExchangeDataSrc(id).GetOHLCV(context::Background(), params);
    if (!first.ok() || first->size() != 500) {
      std::fprintf(stderr, "priming GetOHLCV failed: %s\n", first.ok() ? "short answer" : first.error().Text().c_str());
      std::abort();
    }
    bare_input = json::Value{{"name", "getOHLCV"},
                             {"params", {{"market", {{"symbol", "BTC/USDT"}, {"assetType", "spot"}}},
                                         {"timeframe", "1m"},
                                         {"limit", 500}}}}
                     .dump();
  }
  static global::Error core_insert(datasrc::Connection& c) { return datasrc::core::InsertConnection(db::MainDB(), c); }
  ~Setup() {
    datasrc::SetManager(nullptr);
    manager.reset();
    fs::remove_all(dir);
  }

  testsupport::LoopbackHTTPServer rest;
  fs::path dir;
  std::shared_ptr<datasrc::DataSourceManager> manager;
  std::shared_ptr<pluginmgr::instance::SafePlugin> safe;
  std::uint64_t id = 0;
  plugin_common::exchange::GetOHLCVParams params;
  std::string bare_input;
};

Setup& S() {
  static Setup s;
  return s;
}

void BM_TypedGetOHLCV(benchmark::State& state) {
  Setup& s = S();
  const datasrc::helpers::exchange::ExchangeDataSrc ex(s.id);
  for (auto _ : state) {
    auto candles = ex.GetOHLCV(context::Background(), s.params);
    if (!candles.ok() || candles->size() != 500) {
      state.SkipWithError("GetOHLCV failed");
      break;
    }
    benchmark::DoNotOptimize(candles);
  }
}
BENCHMARK(BM_TypedGetOHLCV)->UseRealTime();

void BM_BareHandleCommand(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    auto out = s.safe->Call("handle_command", s.bare_input);
    if (out.error || out.output.size() < 500 * 60) {
      state.SkipWithError("handle_command failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareHandleCommand)->UseRealTime();

}  // namespace
