// Prepares a stopped server's database for bench/externalapi/run_wrk.sh:
// creates an external API key through the gateway's own key functions and
// lifts the rate limit of GET /extapi/meta/v1/key with an override, so the
// load test measures the signed-request check and not the limiter.
//
//   KVT_CREDENTIAL_DIR=... extapi_bench_key <db-path> <data-dir>
//
// Prints "<key> <secret>" on stdout. The server must have run once on the
// same database (it creates the tables and the endpoint records) and must
// not be running: the override goes through the rate-limit cache file.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "conf/config.hpp"
#include "services/services.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "enc/credential_store.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "externalapi/types.hpp"
#include "files/files.hpp"

namespace {

int Fail(const std::string& what, const global::Error& err) {
  std::fprintf(stderr, "extapi_bench_key: %s: %s\n", what.c_str(), err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: extapi_bench_key <db-path> <data-dir>\n");
    return 2;
  }
  const std::string db_path = std::filesystem::absolute(argv[1]).lexically_normal().string();
  const std::string data_dir = std::filesystem::absolute(argv[2]).lexically_normal().string();

  services::Services services;  // ended on return, the gateway's background work with it
  auto store = enc::FileCredentialStore::Default();
  if (!store.ok()) return Fail("credential store", store.error());
  if (auto err = enc::Init({.credential_store = store->get()})) return Fail("master secret", err);
  if (auto err = db::LoadMainDB(db::GetDialect("sqlite", db_path))) return Fail("open database", err);
  conf::Init();
  conf::SetupSettings();
  files::SetAppDataBaseDir(data_dir);
  if (auto err = externalapi::Init()) return Fail("gateway", err);
  externalapi::Manager* m = externalapi::GetManager();

  auto key = m->Keys().CreateAPIKey({.name = "load test", .description = "bench/externalapi/run_wrk.sh", .user_id = 1});
  if (!key.ok()) return Fail("create key", key.error());

  auto ep = db::MainDB().First<externalapi::EndpointRecord>("app_scope = ? AND method = ? AND path = ?",
                                                            {std::string("meta"), std::string("GET"),
                                                             std::string("/key")});
  if (!ep.ok()) return Fail("endpoint record of GET /extapi/meta/v1/key (start the server once first)", ep.error());
  if (auto err = m->Limits().SetRateLimitOverride(ep->ID, 1e9, 1'000'000'000, std::string(externalapi::kScopeAPIKey))) {
    return Fail("rate-limit override", err);
  }
  std::printf("%s %s\n", key->Key.c_str(), key->Secret.c_str());
  return 0;
}
