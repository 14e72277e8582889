// Prepares a stopped server's database for bench/externalapi/run_wrk.sh:
// creates an external API key through the gateway's own key functions and
// lifts the rate limit of GET /extapi/meta/v1/key with an override, so the
// load test measures the signed-request check and not the limiter.
//
//   KVT_CREDENTIAL_DIR=... extapi_bench_key <db-path> <data-dir> [scopes [app:METHOD:path]...]
//
// The key belongs to user 1 and carries the comma-separated scopes (none
// when left out); each further argument names another endpoint record
// (its app scope, method and path as declared, "agents:GET:/agents/...")
// whose limit is lifted too. Prints "<key> <secret>" on stdout. The server must have run once on the
// same database (it creates the tables and the endpoint records) and must
// not be running: the override goes through the rate-limit cache file.

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "enc/credential_store.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/types.hpp"
#include "files/files.hpp"
#include "server/fill.hpp"

namespace {

int Fail(const std::string& what, const global::Error& err) {
  std::fprintf(stderr, "extapi_bench_key: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: extapi_bench_key <db-path> <data-dir> [scopes [app:METHOD:path]...]\n");
    return 2;
  }
  std::vector<std::string> scopes;
  if (argc > 3) {
    std::string list = argv[3];
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t comma = std::min(list.find(',', at), list.size());
      if (comma > at) scopes.push_back(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  // The endpoints whose limit is lifted: GET /extapi/meta/v1/key and the named ones.
  std::vector<std::array<std::string, 3>> lifted = {{"meta", "GET", "/key"}};
  for (int i = 4; i < argc; ++i) {
    const std::string named = argv[i];
    const auto a = named.find(':');
    const auto b = a == std::string::npos ? a : named.find(':', a + 1);
    if (b == std::string::npos) {
      std::fprintf(stderr, "extapi_bench_key: %s is not app:METHOD:path\n", named.c_str());
      return 2;
    }
    lifted.push_back({named.substr(0, a), named.substr(a + 1, b - a - 1), named.substr(b + 1)});
  }
  const std::string db_path = std::filesystem::absolute(argv[1]).lexically_normal().string();
  const std::string data_dir = std::filesystem::absolute(argv[2]).lexically_normal().string();

  server::ProgramServices services;  // ended on return, the gateway's background work with it
  auto store = enc::FileCredentialStore::Default();
  if (!store.ok()) return Fail("credential store", store.error());
  if (auto err = enc::Init({.credential_store = store->get()})) return Fail("master secret", err);
  if (auto err = db::LoadMainDB(db::GetDialect("sqlite", db_path))) return Fail("open database", err);
  conf::Init();
  conf::SetupSettings();
  files::SetAppDataBaseDir(data_dir);
  if (auto err = externalapi::Init()) return Fail("gateway", err);
  externalapi::Manager* m = externalapi::GetManager();

  auto key = m->Keys().CreateAPIKey(
      {.name = "load test", .description = "bench/externalapi/run_wrk.sh", .scopes = scopes, .user_id = 1});
  if (!key.ok()) return Fail("create key", key.error());

  for (const auto& [app, method, path] : lifted) {
    auto ep = db::MainDB().First<externalapi::EndpointRecord>("app_scope = ? AND method = ? AND path = ?",
                                                              {app, method, path});
    if (!ep.ok()) return Fail("endpoint record of " + method + " " + app + " " + path + " (start the server once first)",
                              ep.error());
    if (auto err = m->Limits().SetRateLimitOverride(ep->ID, 1e9, 1'000'000'000, std::string(externalapi::kScopeAPIKey)))
      return Fail("rate-limit override", err);
  }
  std::printf("%s %s\n", key->Key.c_str(), key->Secret.c_str());
  return 0;
}
