// Frames per second from a local npm "ws" server (tests/pluginmgr/ws_peer.js,
// path /feed: 64-byte text frames on request) through the stream bridge into
// a stream's queue, with the test plugin yielding one small item per frame,
// against a bare web::WsClient reading the same frames from the same server.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "context/context.hpp"
#include "pluginmgr/instance/instance.hpp"
#include "pluginmgr/ws/manager.hpp"
#include "scripting/runtime.hpp"
#include "support/ws_peer.hpp"
#include "wasm/plugin/plugin.hpp"
#include "web/ws_client.hpp"

namespace {

constexpr int kFrames = 20000;

testsupport::WsPeer& Peer() {
  static testsupport::WsPeer peer;
  if (!peer.ok()) throw std::runtime_error(peer.why());
  return peer;
}

const std::string kGo = "go:" + std::to_string(kFrames);

void BM_BareWsClient(benchmark::State& state) {
  auto c = web::WsClient::Connect(Peer().Url("/feed"));
  if (!c.ok()) throw std::runtime_error(c.error().Text());
  for (auto _ : state) {
    (*c)->Send(kGo);
    for (;;) {
      auto m = (*c)->Receive(std::chrono::seconds(10));
      if (!m.ok()) {
        state.SkipWithError(m.error().Text().c_str());
        return;
      }
      if (m->data == "end") break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_BareWsClient)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StreamBridge(benchmark::State& state) {
  if (scripting::InitPlatform()) throw std::runtime_error("V8 did not start");
  const std::string url = Peer().Url("/feed");
  auto compiled = wasm::plugin::CompiledPlugin::Compile(
      {.wasm_path = std::string(TEST_PLUGIN_DIR) + "/streamer.wasm",
       .config = {{"ws_target", "ws://127.0.0.1:" + std::to_string(Peer().Port()) + "/*"}}},
      {});
  if (!compiled.ok()) throw std::runtime_error(compiled.error().Text());
  auto p = (*compiled)->Instantiate(context::Background());
  if (!p.ok()) throw std::runtime_error(p.error().Text());
  auto manager = std::make_shared<pluginmgr::ws::Manager>();
  auto inst = pluginmgr::instance::NewPluginInstance(
      context::Background(), pluginmgr::instance::NewSafePlugin(std::move(*p)),
      pluginmgr::instance::WrapPluginInfo(1, "streamer", "Streamer", "1.0.0"),
      {pluginmgr::instance::WithWebSocketManager(manager)});
  if (!inst.ok()) throw std::runtime_error(inst.error().Text());
  auto r = (*inst)->HandleCommand(
      {.Name = "stream",
       .Params = {{"_stream", true}, {"streamID", "bench"}, {"websocketUrl", url}, {"streamContext", {{"mode", "fast"}}}}});
  if (!r.Result || !r.Stream) throw std::runtime_error(r.Error);
  const std::string id = "plugin_1_" + url;
  for (auto _ : state) {
    if (auto err = manager->Send(id, kGo, false)) {
      state.SkipWithError(err.Text().c_str());
      return;
    }
    // One item per frame, "end" included.
    for (int i = 0; i <= kFrames; ++i) {
      auto [c, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(10));
      auto item = r.Stream->Channel->Receive(c);
      cancel();
      if (!item.ok()) {
        state.SkipWithError(item.error().Text().c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  r.Stream->Cancel();
  (*inst)->Shutdown();
}
BENCHMARK(BM_StreamBridge)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
