// What the http_request tool adds to one request: an allow-listed call
// through the resolved tool (allow-list context, input decoding, the
// running/done events, the redirect rule, the body sink and its cut) against
// a plain StdHTTPClient GET of the same URL. The peer is a keep-alive Beast
// server on 127.0.0.1 answering a small body, so both sides reuse one
// connection and the difference is the tool's own work.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "aichat/allowlist.hpp"
#include "aichat/http_request.hpp"
#include "aichat/registry.hpp"
#include "aichat/resolve.hpp"
#include "httpclient/client.hpp"
#include "support/keepalive_peer.hpp"

namespace {

// One peer for the whole program, kept until exit.
benchsupport::KeepAlivePeer& SharedPeer() {
  static auto* peer = new benchsupport::KeepAlivePeer(
      {.body = R"({"symbol":"BTC-USD","price":"97012.55","time":"2026-12-18T08:00:00Z"})"});
  return *peer;
}

void BM_DirectGet(benchmark::State& state) {
  const std::string url = SharedPeer().URL() + "/v1/ticker";
  httpclient::StdHTTPClient client(httpclient::StdHTTPClientOptions{});
  SharedPeer().TakeAccepted();
  for (auto _ : state) {
    auto res = client.Send({.method = "GET", .url = url});
    if (!res.ok() || res->status_code != 200) state.SkipWithError("direct GET failed");
    benchmark::DoNotOptimize(res);
  }
  state.counters["connections"] = static_cast<double>(SharedPeer().TakeAccepted());
}

void BM_ToolThroughWrapper(benchmark::State& state) {
  auto registry = aichat::InstallState();
  aichat::RegisterTool(aichat::HTTPRequestTool());
  const std::string base = SharedPeer().URL();
  auto collector = std::make_shared<aichat::ToolUseCollector>();
  long events = 0;
  collector->SetEmitFunc([&events](const aichat::ToolUseEvent&) { ++events; });
  auto tools = aichat::ResolveToolsByName(std::vector<std::string>{"http_request"},
                                          {.user_id = 1, .collector = collector, .allowed_urls = {base + "/v1/*"}});
  if (tools.size() != 1) {
    state.SkipWithError("http_request did not resolve");
    return;
  }
  const std::string input = R"({"method":"GET","url":")" + base + R"(/v1/ticker"})";
  const context::Context c = context::Background();
  SharedPeer().TakeAccepted();
  for (auto _ : state) {
    auto out = tools[0].Function(c, input);
    if (!out.ok() || !out->starts_with("HTTP 200")) state.SkipWithError("tool call failed");
    benchmark::DoNotOptimize(out);
  }
  state.counters["connections"] = static_cast<double>(SharedPeer().TakeAccepted());
  state.counters["events_per_call"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}

// The request function alone, its allow list parsed once: the part of the
// difference that is not the resolution's wrapping.
void BM_ExecuteHTTPRequest(benchmark::State& state) {
  const std::string base = SharedPeer().URL();
  const context::Context c = aichat::WithAllowedURLs(context::Background(), {base + "/v1/*"});
  const aichat::HTTPCall call{.method = "GET", .url = base + "/v1/ticker"};
  SharedPeer().TakeAccepted();
  for (auto _ : state) {
    auto res = aichat::ExecuteHTTPRequest(c, 1, 0, call);
    if (!res.ok() || res->status_code != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(res);
  }
  state.counters["connections"] = static_cast<double>(SharedPeer().TakeAccepted());
}

// The tool's own Execute (input decoding, answer text) without the wrapper.
void BM_ToolExecute(benchmark::State& state) {
  const std::string base = SharedPeer().URL();
  const context::Context c = aichat::WithAllowedURLs(context::Background(), {base + "/v1/*"});
  const aichat::ScopeTool tool = aichat::HTTPRequestTool();
  const std::string input = R"({"method":"GET","url":")" + base + R"(/v1/ticker"})";
  for (auto _ : state) {
    auto out = tool.Execute(c, 1, 0, input);
    if (!out.ok()) state.SkipWithError("tool call failed");
    benchmark::DoNotOptimize(out);
  }
}

// Five repetitions each; the report compares their medians.
BENCHMARK(BM_DirectGet)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ToolThroughWrapper)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ExecuteHTTPRequest)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ToolExecute)->Repetitions(5)->UseRealTime();

}  // namespace
