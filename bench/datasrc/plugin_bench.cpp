// A plugin-backed connection's candles: GetOHLCV of 500 candles through the
// typed client, the manager's request path and the plugin-backed source (no
// cached answer: the plugin's answer carries no lifetime; the variant
// without rate rules, so no limiter waits), against the bare
// `handle_command` call of the same module with the same command. Both
// include the plugin's own fetch from a loopback upstream.
//
// Streamed candles: a burst of candles from an npm ws peer through the
// plugin's stream bridge, read through the manager's shared stream and the
// typed client's forwarder, against reading the plugin's stream queue (the
// same module's bridge, its own instance) directly.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "datasrc/datasrc.hpp"
#include "datasrc/helpers/exchange/exchange.hpp"
#include "datasrc/plugin/plugin.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "global/mapstruct.hpp"
#include "pluginmgr/ws/manager.hpp"
#include "scripting/runtime.hpp"
#include "support/loopback_http_server.hpp"
#include "support/ws_peer.hpp"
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
    // The module's stream target names the peer's port (the placeholder
    // 65534 has five digits, as every port the peer gets does).
    if (!peer.ok() || std::to_string(peer.Port()).size() != 5) {
      std::fprintf(stderr, "ws peer: %s\n", peer.ok() ? "port of other than five digits" : peer.why().c_str());
      std::abort();
    }
    std::ifstream in(std::string(TEST_PLUGIN_DIR) + "/exchange_legacy.wasm", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    for (auto at = bytes.find("65534"); at != std::string::npos; at = bytes.find("65534", at + 5)) {
      bytes.replace(at, 5, std::to_string(peer.Port()));
    }
    std::ofstream(dir / "exchange.wasm", std::ios::binary) << bytes;
    auto compiled = wasm::plugin::CompiledPlugin::Compile({.wasm_path = (dir / "exchange.wasm").string()},
                                                          {.functions = *fns});
    if (!compiled.ok()) std::abort();
    module = *compiled;
    auto inst = module->Instantiate(context::Background());
    if (!inst.ok()) std::abort();
    safe = pluginmgr::instance::NewSafePlugin(std::move(*inst));
    manager->Registry().RegisterPluginFactory([this](const datasrc::Connection& c) {
      return dp::NewPluginDataSource(context::Background(), c, safe, std::make_shared<pluginmgr::ws::Manager>(),
                                     manager->RateLimiter(), &manager->Cache());
    });
    datasrc::Connection c{.Label = "ex", .UserID = 1, .Type = "plugin", .Service = "exchange", .Category = "cex",
                          .PluginID = "exchange",
                          .Configuration = {{"apiKey", "k"},
                                            {"restBase", rest.URL()},
                                            {"wsBase", "ws://127.0.0.1:" + std::to_string(peer.Port()) + "/n" +
                                                           std::to_string(kBurst)}}};
    auto fields = dp::ConfigFieldsFromPlugin(*safe);
    if (!fields.ok()) std::abort();
    c.SetConfigFields(*fields);  // the key is stored sealed, as the routes store it
    if (core_insert(c)) std::abort();
    id = c.ID;
    conn = c;
    params.Market.Symbol = "BTC/USDT";
    params.Market.AssetType = "spot";
    params.Timeframe = "1m";
    params.Limit = 500;
    // The instance is built (and init has run) before either loop.
    auto first = datasrc::helpers::exchange::ExchangeDataSrc({.UserID = 1, .ConnectionID = id}).GetOHLCV(context::Background(), params);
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

  // Candles of one streamed burst.
  static constexpr int kBurst = 20000;

  testsupport::LoopbackHTTPServer rest;
  testsupport::WsPeer peer;
  fs::path dir;
  std::shared_ptr<wasm::plugin::CompiledPlugin> module;
  datasrc::Connection conn;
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
  const datasrc::helpers::exchange::ExchangeDataSrc ex({.UserID = s.conn.UserID, .ConnectionID = s.id});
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

// Reads candles from `q` until the burst's last one (or 20 s without it);
// how many came.
std::int64_t DrainBurst(const std::shared_ptr<concurrency::Channel<datasrc::core::StreamData>>& q) {
  const std::int64_t last = 1700000000 + std::int64_t{60} * (Setup::kBurst - 1);
  auto [c, stop] = context::WithTimeout(context::Background(), std::chrono::seconds(20));
  std::int64_t n = 0;
  for (;;) {
    auto item = q->Receive(c);
    if (!item.ok()) break;
    ++n;
    const auto t = item->Data.find("openTime");
    if (t != item->Data.end() && t->is_number_integer() && t->get<std::int64_t>() == last) break;
  }
  stop();
  return n;
}

const plugin_common::exchange::OHLCVStreamParams& StreamParams() {
  static const plugin_common::exchange::OHLCVStreamParams p = [] {
    plugin_common::exchange::OHLCVStreamParams x;
    x.Market.Symbol = "BTC/USDT";
    x.Market.AssetType = "spot";
    x.Timeframe = "1m";
    return x;
  }();
  return p;
}

void BM_StreamSharedAndForwarded(benchmark::State& state) {
  Setup& s = S();
  const datasrc::helpers::exchange::ExchangeDataSrc ex({.UserID = s.conn.UserID, .ConnectionID = s.id});
  std::int64_t total = 0;
  for (auto _ : state) {
    auto [c, stop] = context::WithCancel(context::Background());
    auto out = ex.OHLCVStream(c, StreamParams());
    if (!out.ok()) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
    total += DrainBurst(*out);
    stop();  // the forwarder unsubscribes; the last subscriber ends the upstream
    while ((*out)->Receive(context::Background()).ok()) {
    }
  }
  state.counters["candles"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["per_burst"] = static_cast<double>(total) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StreamSharedAndForwarded)->UseRealTime()->Iterations(5);

void BM_StreamQueueDirect(benchmark::State& state) {
  Setup& s = S();
  auto inst = s.module->Instantiate(context::Background());
  if (!inst.ok()) {
    state.SkipWithError("instantiate failed");
    return;
  }
  auto src = dp::NewPluginDataSource(context::Background(), s.conn, pluginmgr::instance::NewSafePlugin(std::move(*inst)),
                                     std::make_shared<pluginmgr::ws::Manager>(), s.manager->RateLimiter(),
                                     &s.manager->Cache());
  if (!src.ok()) {
    state.SkipWithError(src.error().Text().c_str());
    return;
  }
  json::Value params;
  if (global::StructToMap(StreamParams(), params)) std::abort();
  std::int64_t total = 0;
  for (auto _ : state) {
    auto r = (*src)->HandleCommand(context::Background(), {.Name = "ohlcvStream", .Params = params});
    if (!r.Result || !r.Stream) {
      state.SkipWithError(r.Error.c_str());
      break;
    }
    total += DrainBurst(r.Stream->Channel);
    r.Stream->Cancel();
  }
  state.counters["candles"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["per_burst"] = static_cast<double>(total) / static_cast<double>(state.iterations());
  (void)(*src)->Shutdown();
}
BENCHMARK(BM_StreamQueueDirect)->UseRealTime()->Iterations(5);

}  // namespace
