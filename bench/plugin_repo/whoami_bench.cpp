// A signed developer request against the gateway's own signed probe, both
// with a body of 1 MiB, over HTTP to the test edition on SQLite: POST
// /extapi/plugin_repo/v1/whoami (the developer-key check: key lookup, the
// sealed secret opened, HMAC over the body, the replay memory, the
// repository read) and GET /extapi/meta/v1/key (the gateway's key check over
// the same body). Every request has a body of its own (its last bytes count
// up), so no signature repeats; signing happens outside the timing.
//
//   bench_plugin_repo_whoami --benchmark_min_time=3 --benchmark_repetitions=3
//
// The ratio of the two in one run is the figure.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "apps/plugin_repo/plugin_repo.hpp"
#include "db/store.hpp"
#include "externalapi/manager.hpp"
#include "global/sign.hpp"
#include "global/time.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::size_t kBodyBytes = std::size_t{1} << 20;
constexpr const char* kWhoAmI = "/extapi/plugin_repo/v1/whoami";
constexpr const char* kProbe = "/extapi/meta/v1/key";

struct World {
  fs::path dir;
  std::optional<testsupport::RunningServer> server;
  std::string dev_key, dev_secret;
  std::string api_key, api_secret;
  std::string body = std::string(kBodyBytes, 'x');
  std::uint64_t counter = 0;
  std::string error;
};

std::string Setup(World& w) {
  w.dir = fs::temp_directory_path() / ("plugin-repo-whoami-bench-" + std::to_string(::getpid()));
  fs::remove_all(w.dir);
  fs::create_directories(w.dir);
  w.server.emplace(testsupport::ServerOptions{.hooks = {.program = testedition::MakeProgram()}, .dir = w.dir});
  if (!w.server->Unavailable().empty()) return w.server->Unavailable();
  if (!w.server->WaitReady()) return "server not ready";
  testsupport::RawClient owner(w.server->Port());
  owner.SignUpAndIn("bench@example.com", "bench", "Secret-pass-1");
  owner.Send("POST", "/api/apps/enable", R"({"appId":"brimel_plugin_repo"})");
  json repo = json::parse(owner.Send("POST", "/api/plugin_repo/repos/create", R"({"name":"Bench","slug":"bench"})").body,
                          nullptr, false);
  if (!repo.is_object() || repo["result"] != true) return "no repository: " + repo.dump();
  json key = json::parse(owner.Send("POST", "/api/plugin_repo/repos/" + repo["data"]["id"].dump() + "/dev-keys/create",
                                    R"({"name":"bench","email":"bench@dev.example"})")
                             .body,
                         nullptr, false);
  if (!key.is_object() || key["result"] != true) return "no developer key: " + key.dump();
  w.dev_key = key["data"]["key"];
  w.dev_secret = key["data"]["secret"];

  externalapi::Manager* m = externalapi::GetManager();
  auto api = m->Keys().CreateAPIKey({.name = "bench", .description = "bench/plugin_repo", .user_id = 1});
  if (!api.ok()) return api.error().Text();
  w.api_key = api->Key;
  w.api_secret = api->Secret;
  // Both limits out of the measurement.
  for (const char* k : {"plugin_repo:POST:/whoami", "meta:GET:/key"}) {
    auto ep = m->Gate().GetEndpoint(k);
    if (!ep || ep->StoredID() == 0) return std::string("no endpoint ") + k;
    const char* scope = std::string(k).starts_with("meta") ? "api_key" : "ip";
    if (auto err = m->Limits().SetRateLimitOverride(ep->StoredID(), 1e9, 1'000'000'000, scope)) return err.Text();
  }
  return {};
}

World& Get() {
  static World* w = [] {
    auto* n = new World();
    n->error = Setup(*n);
    return n;
  }();
  return *w;
}

// The next body of its own: the counter in its last 20 bytes.
const std::string& NextBody(World& w) {
  const std::string n = std::to_string(++w.counter);
  w.body.replace(w.body.size() - 20, 20, std::string(20 - n.size(), '0') + n);
  return w.body;
}

void Run(benchmark::State& state, const char* method, const char* path, bool developer) {
  World& w = Get();
  if (!w.error.empty()) {
    state.SkipWithError(w.error.c_str());
    return;
  }
  testsupport::RawClient client(w.server->Port());
  for (auto _ : state) {
    state.PauseTiming();
    const std::string& body = NextBody(w);
    const std::string ts = std::to_string(global::Time::Now().Unix());
    const std::string sig =
        global::SignHMAC(developer ? w.dev_secret : w.api_secret, ts, method, path, body);
    const std::string headers = "X-API-Key: " + (developer ? w.dev_key : w.api_key) + "\r\nX-Timestamp: " + ts +
                                "\r\nX-Signature: " + sig + "\r\n";
    state.ResumeTiming();
    auto r = client.Send(method, path, body, "application/octet-stream", headers);
    if (r.status != 200 || r.body.find("\"result\":true") == std::string::npos) {
      state.SkipWithError(r.body.substr(0, 200).c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kBodyBytes));
}

void BM_SignedWhoAmI(benchmark::State& state) { Run(state, "POST", kWhoAmI, true); }
void BM_GatewaySignedProbe(benchmark::State& state) { Run(state, "GET", kProbe, false); }

BENCHMARK(BM_GatewaySignedProbe)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SignedWhoAmI)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
