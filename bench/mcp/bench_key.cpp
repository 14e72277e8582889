// Makes the MCP key of bench/mcp/run_wrk.sh on a stopped server's database
// through the gateway's own key functions, switches the test edition's probe
// app on for the key's owner and prints the key's bearer value.
//
//   KVT_CREDENTIAL_DIR=... mcp_bench_key <db-path> <data-dir>

#include <cstdio>
#include <filesystem>
#include <string>

#include "appcore/app.hpp"
#include "conf/config.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "enc/credential_store.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "files/files.hpp"
#include "server/fill.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mcp_bench_key <db-path> <data-dir>\n");
    return 2;
  }
  auto fail = [](const char* what, const global::Error& err) {
    std::fprintf(stderr, "mcp_bench_key: %s: %s\n", what, err.Text().c_str());
    return 1;
  };
  const std::string db_path = std::filesystem::absolute(argv[1]).lexically_normal().string();
  const std::string data_dir = std::filesystem::absolute(argv[2]).lexically_normal().string();
  server::ProgramServices services;
  auto store = enc::FileCredentialStore::Default();
  if (!store.ok()) return fail("credential store", store.error());
  if (auto err = enc::Init({.credential_store = store->get()})) return fail("master secret", err);
  if (auto err = db::LoadMainDB(db::GetDialect("sqlite", db_path))) return fail("open database", err);
  conf::Init();
  conf::SetupSettings();
  files::SetAppDataBaseDir(data_dir);
  if (auto err = externalapi::Init()) return fail("gateway", err);
  auto key = externalapi::GetManager()->Keys().CreateAPIKey(
      {.name = "load test", .scopes = {"probe.read"}, .user_id = 1, .source = "mcp"});
  if (!key.ok()) return fail("create key", key.error());
  // The probe app switched on for the key's owner, so its tool is offered.
  apps::AppState state{.AppID = "probe_app", .UserID = 1, .Enabled = true};
  if (auto err = db::MainDB().Insert(state)) return fail("enable probe app", err);
  std::printf("%s\n", key->Key.c_str());
  return 0;
}
