// What a plugin's outbound request costs next to the same request made
// directly: `http_request` from the hostcall plugin (target match, limiter
// admission and report, JSON and base64 both ways, the plugin's block
// copies) against a plain facade GET of the same loopback URL in the same
// run. A third figure is the same plugin calling a no-op host function with
// the same input: the plugin call's own share; and one calling a host
// function that only makes the direct GET. The loopback peer is our own web server answering 64 bytes on kept
// connections.
#include <benchmark/benchmark.h>

#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "context/context.hpp"
#include "httpclient/client.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "ratelimit/registry.hpp"
#include "scripting/runtime.hpp"
#include "web/app.hpp"
#include "wasm/plugin/plugin.hpp"

namespace {

struct PeerServer {
  web::App app{web::AppOptions{.io_threads = 1, .worker_threads = 2}};
  std::string base;
  PeerServer() {
    app.Get("/ticker", [](web::Ctx& c) { c.SendString(std::string(64, 'x')); });
    auto port = app.Listen("127.0.0.1:0");
    if (!port.ok()) throw std::runtime_error(port.error().Text());
    base = "http://127.0.0.1:" + std::to_string(*port);
  }
};

PeerServer& Peer() {
  static PeerServer server;
  return server;
}

std::string URL() { return Peer().base + "/ticker"; }

void BM_DirectFacadeGet(benchmark::State& state) {
  httpclient::StdHTTPClient client;
  for (auto _ : state) {
    auto r = client.Send({.url = URL()});
    if (!r.ok() || r->status_code != 200) state.SkipWithError("GET failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DirectFacadeGet)->Unit(benchmark::kMicrosecond);

std::unique_ptr<wasm::plugin::Plugin> Hostcall(std::vector<pluginmgr::HostFunction> fns) {
  if (scripting::InitPlatform()) throw std::runtime_error("V8 did not start");
  auto compiled = wasm::plugin::CompiledPlugin::Compile(
      {.wasm_path = std::string(TEST_PLUGIN_DIR) + "/hostcall.wasm"}, {.functions = std::move(fns)});
  if (!compiled.ok()) throw std::runtime_error(compiled.error().Text());
  auto p = (*compiled)->Instantiate(context::Background());
  if (!p.ok()) throw std::runtime_error(p.error().Text());
  return std::move(*p);
}

void BM_PluginNoopHostCall(benchmark::State& state) {
  auto p = Hostcall(pluginmgr::DummyHostFunctionsFor({"http_request", "log_record", "time_now", "sleep_ms",
                                                      "bgjob_create", "bgjob_update", "bgjob_complete", "bgjob_fail"}));
  const std::string input = nlohmann::json({{"url", URL()}}).dump();
  for (auto _ : state) {
    auto r = p->Call(context::Background(), "call_http_request", input);
    if (r.error) state.SkipWithError(r.error.Text().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PluginNoopHostCall)->Unit(benchmark::kMicrosecond);

// The host function alone, its blocks in a plain map: no plugin around it.
class MapBlocks final : public wasm::plugin::Blocks {
 public:
  global::Result<std::string> Read(std::uint64_t offset) const override { return blocks_.at(offset); }
  global::Result<std::uint64_t> Write(std::string_view bytes) override {
    blocks_[++next_] = std::string(bytes);
    return next_;
  }
  std::map<std::uint64_t, std::string> blocks_;
  std::uint64_t next_ = 0;
};

void BM_HttpRequestFunctionAlone(benchmark::State& state) {
  auto targets = pluginmgr::types::NewNetworkHostRuleSet({{.Pattern = Peer().base + "/*"}});
  if (!targets.ok()) throw std::runtime_error(targets.error().Text());
  auto fn = pluginmgr::NewHttpHostFunctionFor("bench", *targets);
  const wasm::plugin::CallScope scope{.ctx = context::Background()};
  for (auto _ : state) {
    MapBlocks blocks;
    auto in = blocks.Write(nlohmann::json({{"url", URL()}}).dump());
    auto out = fn.raw(scope, blocks, static_cast<std::int64_t>(*in));
    if (blocks.blocks_[static_cast<std::uint64_t>(out)].find("\"status\":200") == std::string::npos) {
      state.SkipWithError("request failed");
    }
  }
}
BENCHMARK(BM_HttpRequestFunctionAlone)->Unit(benchmark::kMicrosecond);

// A host function that makes the direct GET and nothing else, called by the
// same plugin: what a transfer costs once it runs inside a plugin call.
void BM_PluginDirectGetHostCall(benchmark::State& state) {
  auto client = std::make_shared<httpclient::StdHTTPClient>();
  std::vector<pluginmgr::HostFunction> fns = {
      {.name = "http_request",
       .raw = [client](const wasm::plugin::CallScope&, wasm::plugin::Blocks& blocks, std::int64_t) -> std::int64_t {
         auto r = client->Send({.url = URL()});
         auto off = blocks.Write(r.ok() && r->status_code == 200 ? "{\"status\":200}" : "{}");
         return off.ok() ? static_cast<std::int64_t>(*off) : 0;
       }}};
  for (auto& d : pluginmgr::DummyHostFunctionsFor({"log_record", "time_now", "sleep_ms", "bgjob_create",
                                                   "bgjob_update", "bgjob_complete", "bgjob_fail"})) {
    fns.push_back(d);
  }
  auto p = Hostcall(std::move(fns));
  const std::string input = nlohmann::json({{"url", URL()}}).dump();
  for (auto _ : state) {
    auto r = p->Call(context::Background(), "call_http_request", input);
    if (r.error || r.output.find("\"status\":200") == std::string::npos) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PluginDirectGetHostCall)->Unit(benchmark::kMicrosecond);

void BM_PluginHttpRequest(benchmark::State& state) {
  auto targets = pluginmgr::types::NewNetworkHostRuleSet({{.Pattern = Peer().base + "/*"}});
  if (!targets.ok()) throw std::runtime_error(targets.error().Text());
  std::vector<pluginmgr::HostFunction> fns = {pluginmgr::NewHttpHostFunctionFor("bench", *targets)};
  for (auto& d : pluginmgr::DummyHostFunctionsFor({"log_record", "time_now", "sleep_ms", "bgjob_create",
                                                   "bgjob_update", "bgjob_complete", "bgjob_fail"})) {
    fns.push_back(d);
  }
  auto p = Hostcall(std::move(fns));
  const std::string input = nlohmann::json({{"url", URL()}}).dump();
  for (auto _ : state) {
    auto r = p->Call(context::Background(), "call_http_request", input);
    if (r.error || r.output.find("\"status\":200") == std::string::npos) state.SkipWithError("plugin request failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PluginHttpRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

