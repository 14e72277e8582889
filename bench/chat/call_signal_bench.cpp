// call_signal frames relayed by the host between two member peers against
// the same frames echoed by a bare WebSocket route of the web layer, in one
// run. The peers are python3-websockets clients (call_signal_peers.py): two
// members of other instances, joined through the host's invite and
// registered on its relay endpoint, in a call the host's user started. A
// member connection may relay 10 frames a second with bursts of 20, so both
// forms are paced the same way: a burst of 20 from each peer, then the
// refill.
//
//   bench_chat_call_signal
//
// The figure is the ratio of the two forms' frames a second within their
// bursts; each form's p50 from a send to the arrival is reported beside it.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/chat/records.hpp"
#include "relay_world.hpp"

namespace {

using namespace chatbench;
using nlohmann::json;

void BM_CallSignalRelayedAgainstEchoed(benchmark::State& state) {
  Host h;
  if (auto e = StartHost(h, "chat-call-signal-bench", {{"systemMessages.joinLeave", false}}); !e.empty()) {
    return state.SkipWithError(e.c_str());
  }
  auto general = h.app->Store().First<chat::ChatChannel>("server_id = ? AND name = ?", {h.server_id, "general"});
  if (!general.ok()) return state.SkipWithError("no channel");
  json peers = json::array();
  for (const char* handle : {"caller", "callee"}) {
    Member m;
    if (auto e = Join(h.Port(), h.invite, handle, m); !e.empty()) return state.SkipWithError(e.c_str());
    peers.push_back({{"apiKey", m.api_key}, {"apiSecret", m.api_secret}, {"pubkey", m.ed}});
  }
  json started = h.Post("/servers/" + h.server_id + "/channels/" + general->ID + "/call/start",
                        {{"callId", "bench-call"}, {"audio", true}, {"video", true}});
  if (started["result"] != true) return state.SkipWithError(("call start: " + started.dump()).c_str());

  web::App bare;
  bare.WebSocket("/echo", {.on_message = [](web::WsConn& c, web::WsMessage m) { c.Send(std::string(m.data)); }});
  auto bare_port = bare.Listen("127.0.0.1:0");
  if (!bare_port.ok()) return state.SkipWithError("bare listener");

  const json args{{"port", h.Port()}, {"barePort", *bare_port}, {"server", h.server_id}, {"call", "bench-call"},
                  {"peers", peers}};
  const std::string cmd =
      std::string("timeout 300 /usr/bin/python3 ") + CHAT_BENCH_DIR + "/call_signal_peers.py '" + args.dump() + "' 2>&1";
  std::string output;
  for (auto _ : state) {
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) output.append(buf, n);
      ::pclose(p);
    }
  }
  (void)bare.Shutdown(std::chrono::seconds(2));
  // The peers' figures are their last line.
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const auto line = output.rfind('\n');
  json out = json::parse(line == std::string::npos ? output : output.substr(line + 1), nullptr, false);
  if (!out.is_object() || !out.contains("relayed")) return state.SkipWithError(("peers: " + output).c_str());
  const double relayed = out["relayed"]["fps"], echoed = out["echoed"]["fps"];
  state.counters["relayed_frames_per_s"] = relayed;
  state.counters["relayed_p50_ms"] = out["relayed"]["p50_ms"].get<double>();
  state.counters["echoed_frames_per_s"] = echoed;
  state.counters["echoed_p50_ms"] = out["echoed"]["p50_ms"].get<double>();
  state.counters["relayed_over_echoed"] = relayed / echoed;
  state.counters["frames_each"] = out["relayed"]["frames"].get<double>();
}

BENCHMARK(BM_CallSignalRelayedAgainstEchoed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
