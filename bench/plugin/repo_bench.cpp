// Fetching and verifying a signed 2 MiB repository index from loopback
// (the GET of index and index.sig, parse, validation, duplicate check and
// the Ed25519 check with the sequence rule) against a plain facade GET of
// the same file in the same run. The loopback peer is our own web server
// on kept connections.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "crypto/ed25519.hpp"
#include "httpclient/client.hpp"
#include "pluginmgr/repo/repo.hpp"
#include "web/app.hpp"

namespace {

// About 2 MiB: plugins with a few releases each, as a large repository has.
std::string BuildIndex() {
  nlohmann::json plugins = nlohmann::json::array();
  std::size_t size = 0;
  for (int i = 0; size < (std::size_t{2} << 20); ++i) {
    const std::string id = "plugin-" + std::to_string(i);
    nlohmann::json releases = nlohmann::json::array();
    for (int v = 0; v < 3; ++v) {
      releases.push_back({{"version", "1." + std::to_string(v) + ".0"},
                          {"wasmInstallUrl", "https://repo.example/files/" + id + "-" + std::to_string(v) + ".wasm"},
                          {"releaseDate", "2026-12-01"},
                          {"sha256", std::string(64, 'a' + v)},
                          {"channel", "stable"},
                          {"yanked", false},
                          {"changelog", "Fixes and improvements in this release."},
                          {"ticket", R"({"v":1,"pluginId":")" + id + R"(","version":"1.0.0","sha256":"aa","keyId":"k","keyVersion":1,"issuedAt":"2026-12-01T00:00:00Z"})"},
                          {"ticketSig", std::string(88, 'Q')}});
    }
    plugins.push_back({{"meta",
                        {{"pluginId", id},
                         {"name", "Plugin " + std::to_string(i)},
                         {"appId", "datasrc"},
                         {"category", "cex"},
                         {"version", "1.2.0"},
                         {"description", "An exchange connector with the usual commands."},
                         {"resources", {{"allowedNetworkTargets", {{{"pattern", "api.example.com"}}}}}}}},
                       {"releases", releases}});
    size += plugins.back().dump().size() + 1;
  }
  return nlohmann::json{{"repoName", "Bench"}, {"seq", 7}, {"plugins", plugins}}.dump();
}

struct Repo {
  web::App app{web::AppOptions{.io_threads = 1, .worker_threads = 2}};
  std::string index = BuildIndex();
  crypto::Ed25519KeyPair key = *crypto::Ed25519Generate();
  std::string sig = codec::Base64Encode(crypto::Ed25519Sign(key.private_key, index));
  pluginmgr::TrustedRepo trusted{.RepoPubkey = codec::Base64Encode(key.public_key), .LastSeq = 7};
  std::string url;
  Repo() {
    app.Get("/repo/index", [this](web::Ctx& c) { c.SendString(index); });
    app.Get("/repo/index.sig", [this](web::Ctx& c) { c.SendString(sig); });
    auto port = app.Listen("127.0.0.1:0");
    if (!port.ok()) throw std::runtime_error(port.error().Text());
    url = "http://127.0.0.1:" + std::to_string(*port) + "/repo/index";
  }
};

Repo& Peer() {
  static Repo repo;
  return repo;
}

void BM_PlainFacadeGet(benchmark::State& state) {
  Repo& r = Peer();
  const auto& client = pluginmgr::RepoIndexClient();
  for (auto _ : state) {
    auto res = client.Send({.method = "GET", .url = r.url});
    if (!res.ok() || res->body.size() != r.index.size()) state.SkipWithError("GET failed");
    benchmark::DoNotOptimize(res);
  }
  state.counters["bytes"] = static_cast<double>(r.index.size());
}
BENCHMARK(BM_PlainFacadeGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FetchAndVerifySignedIndex(benchmark::State& state) {
  Repo& r = Peer();
  for (auto _ : state) {
    auto fetched = pluginmgr::FetchAndValidateRepoIndex(r.url, std::nullopt);
    if (!fetched.ok()) {
      state.SkipWithError(fetched.error().Text().c_str());
      break;
    }
    if (auto err = pluginmgr::EnforceRepoTrustPolicy(r.trusted, fetched->raw, fetched->signature,
                                                     fetched->index.Seq)) {
      state.SkipWithError(err.Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(fetched);
  }
}
BENCHMARK(BM_FetchAndVerifySignedIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The shares of the whole: decoding into the index records, the rules, and
// the signature over the raw bytes.
void BM_DecodeIndex(benchmark::State& state) {
  Repo& r = Peer();
  for (auto _ : state) {
    pluginmgr::PluginRepoIndex index;
    if (auto err = rec::FromJSON(r.index, index)) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_DecodeIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

// The decode's walk alone: the tree parsed once, read into a fresh index
// each time (the index's own destruction included).
void BM_DecodeParsedIndex(benchmark::State& state) {
  Repo& r = Peer();
  auto doc = json::ParseDocument(r.index);
  if (!doc.ok()) {
    state.SkipWithError(doc.error().Text().c_str());
    return;
  }
  rec::internal::SourceDocumentScope source(*doc);
  for (auto _ : state) {
    pluginmgr::PluginRepoIndex index;
    if (auto err = rec::TypeOf<pluginmgr::PluginRepoIndex>()->read_json(doc->Root(), &index, "")) {
      state.SkipWithError(err.Text().c_str());
    }
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_DecodeParsedIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeIndexDirect(benchmark::State& state) {
  Repo& r = Peer();
  for (auto _ : state) {
    pluginmgr::PluginRepoIndex index;
    if (auto err = rec::FromJSONDirect(r.index, index)) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(index);
  }
}
BENCHMARK(BM_DecodeIndexDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ValidateIndex(benchmark::State& state) {
  Repo& r = Peer();
  pluginmgr::PluginRepoIndex index;
  if (auto err = rec::FromJSON(r.index, index)) state.SkipWithError(err.Text().c_str());
  for (auto _ : state) benchmark::DoNotOptimize(pluginmgr::ValidateRepoIndex(index));
}
BENCHMARK(BM_ValidateIndex)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VerifySignature(benchmark::State& state) {
  Repo& r = Peer();
  for (auto _ : state) benchmark::DoNotOptimize(pluginmgr::VerifyRepoSignature(r.trusted.RepoPubkey, r.index, r.sig));
}
BENCHMARK(BM_VerifySignature)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {
void BM_ParseOnly(benchmark::State& state) {
  Repo& r = Peer();
  for (auto _ : state) benchmark::DoNotOptimize(json::ParseDocument(r.index));
}
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_NlohmannParse(benchmark::State& state) {
  Repo& r = Peer();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(r.index));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
