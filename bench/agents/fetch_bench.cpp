// http_fetch of a 1 MiB body from a loopback peer against curl fetching the
// same URL in the same run (goal: at least 0.8x the fetches per second).
// curl is started once per fetch, as a script that shells out would; the
// tool runs its whole call: argument decoding, the allow-list match, the
// address policy on the connect and the capped body read.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "apps/agents/tools/fetch.hpp"
#include "global/format.hpp"
#include "httpclient/address_policy.hpp"
#include "support/loopback_http_server.hpp"
#include "support/run_process.hpp"

namespace {

namespace tools = agents::tools;

struct Peer {
  global::Installed<httpclient::AddressPolicyState> policy =
      httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
  testsupport::LoopbackHTTPServer server{[](const testsupport::Request&) {
    return testsupport::Reply{.body = std::string(tools::kFetchBodyCap, 'x')};
  }};
  std::string url = server.URL() + "/big";
  std::shared_ptr<tools::HTTPFetchTool> tool = tools::NewHTTPFetchTool({url}, {});
};

// Kept to the end of the process: the services of the benchmark main are
// torn down before static objects would be.
Peer& P() {
  static Peer* peer = new Peer;
  return *peer;
}

void BM_FetchCurl(benchmark::State& state) {
  for (auto _ : state) {
    auto r = testsupport::RunProcess({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", P().url});
    if (r.status != 0 || r.out != std::to_string(tools::kFetchBodyCap)) state.SkipWithError("curl fetch failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tools::kFetchBodyCap));
}
BENCHMARK(BM_FetchCurl)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchTool(benchmark::State& state) {
  agentcore::ToolRequest req;
  req.Args = "{\"url\":\"" + P().url + "\"}";
  const std::size_t want = tools::kFetchBodyCap + 10;  // "HTTP 200\n\n" and the body
  for (auto _ : state) {
    auto r = P().tool->Execute(context::Background(), req);
    if (!r.ok() || r->IsError || r->Text.size() != want) state.SkipWithError("http_fetch failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tools::kFetchBodyCap));
}
BENCHMARK(BM_FetchTool)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
