// What the outbound limiter costs a request: `Acquire` + `Done` on a host
// with two rules whose buckets never run dry (alone and from 16 threads on
// the same host), and a GET through the rate-limited transport against the
// same GET through the bare facade. The peer is a keep-alive Beast server on
// 127.0.0.1, so both sides reuse one connection.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "httpclient/client.hpp"
#include "ratelimit/registry.hpp"
#include "ratelimit/transport.hpp"
#include "support/keepalive_peer.hpp"

namespace {

// One peer for the whole program, kept until exit.
benchsupport::KeepAlivePeer& SharedPeer() {
  static auto* peer = new benchsupport::KeepAlivePeer(
      {.headers = {{"x-ratelimit-remaining-requests", "999"}}, .body = R"({"symbol":"BTC-USD","price":"97012.55"})"});
  return *peer;
}

// Two rules that never make a request wait: a per-second and a per-minute
// limit far above what the benchmark sends.
void DeclareTwoRules(ratelimit::Registry& reg, const std::string& host) {
  (void)reg.Declare({.Host = host,
                     .Source = "builtin",
                     .Owner = "bench",
                     .Rules = {{.ID = "per-second", .Limit = 1'000'000'000, .WindowMs = 1000},
                               {.ID = "per-minute", .Limit = 1'000'000'000, .WindowMs = 60'000}}});
}

ratelimit::Registry& SharedRegistry() {
  static ratelimit::Registry* reg = [] {
    auto* r = new ratelimit::Registry();
    DeclareTwoRules(*r, "api.example.com");
    return r;
  }();
  return *reg;
}

void BM_AcquireDone(benchmark::State& state) {
  ratelimit::Registry& reg = SharedRegistry();
  const ratelimit::Request req{.Host = "api.example.com",
                               .Path = "/v1/orders",
                               .Caller = {.Kind = "plugin", .PluginID = "bench", .Class = "interactive"}};
  const ratelimit::Outcome ok{.Status = 200, .Latency = std::chrono::milliseconds(20)};
  long refused = 0;
  for (auto _ : state) {
    auto permit = reg.Acquire({}, req);
    if (!permit.ok()) {
      ++refused;
      continue;
    }
    (*permit)->Done(ok);
  }
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused));
}
BENCHMARK(BM_AcquireDone)->Threads(1)->Threads(16)->UseRealTime();

void BM_BareFacade(benchmark::State& state) {
  httpclient::HTTPClient client;
  const std::string url = SharedPeer().URL() + "/v1/ticker";
  long failed = 0;
  for (auto _ : state) {
    auto res = client.Do({.url = url});
    if (!res.ok() || res->status_code != 200) ++failed;
  }
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed));
}
BENCHMARK(BM_BareFacade)->UseRealTime();

void BM_Transport(benchmark::State& state) {
  static ratelimit::Registry* reg = [] {
    auto* r = new ratelimit::Registry();
    DeclareTwoRules(*r, SharedPeer().Host());
    return r;
  }();
  ratelimit::Transport transport(httpclient::HTTPClient(), reg);
  const std::string url = SharedPeer().URL() + "/v1/ticker";
  long failed = 0;
  for (auto _ : state) {
    auto res = transport.RoundTrip({}, {.url = url});
    if (!res.ok() || res->status_code != 200) ++failed;
  }
  state.counters["failed"] = benchmark::Counter(static_cast<double>(failed));
}
BENCHMARK(BM_Transport)->UseRealTime();

}  // namespace
