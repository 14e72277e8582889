// The app plugin manager of the test edition's plugins app on a running
// server, over HTTP as the web client meets it, on SQLite and on
// PostgreSQL: install from the file picker and confirm, list, test runs
// against a loopback upstream, update with eviction, removal, the refusals
// of a preparation, a confirm that claims more than its file, the WASI
// mount of a plugin's own area, sandbox entries, statistics and gauges.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "fsbrowse/keys.hpp"
#include "kvcache/cache.hpp"
#include "monitor/monitor.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "support/loopback_http_server.hpp"
#include "support/served_edition.hpp"
#include "testedition/plugins_app.hpp"
#include "testedition/testedition.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::RawClient;

std::string PluginPath(const std::string& name) { return std::string(TEST_PLUGIN_DIR) + "/" + name + ".wasm"; }

json Body(const testsupport::RawResponse& r) { return json::parse(r.body, nullptr, false); }

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class AppPluginsServed : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    change_program_ = [](server::Program p) { return testedition::WithPluginsApp(std::move(p)); };
    StartEdition("pluginsapp");
    if (IsSkipped() || HasFatalFailure()) return;
    admin_ = &SignUp("root@example.org", "rootuser", "Secret-123");
    member_ = &SignUp("ann@example.org", "annsmith", "Secret-456");
    ASSERT_NO_FATAL_FAILURE(GrantApps(*admin_, "ann@example.org", {"plugins_app"}));
    for (RawClient* who : {admin_, member_}) {
      auto on = who->Send("POST", "/api/apps/enable", R"({"appId":"plugins_app"})");
      ASSERT_EQ(on.body, R"({"result":true,"data":null,"code":0})");
    }
    manager_ = pluginmgr::GetManager("plugins_app");
    ASSERT_NE(manager_, nullptr);
    fs::create_directories(Incoming());
    ASSERT_FALSE(conf::Instance(conf::kCoreAppID).SetString(0, fsbrowse::kFilePickerRoot.name, PickerRoot().string()));
  }

  fs::path AppData() const { return server_->Dir() / "appdata"; }
  fs::path PickerRoot() const { return server_->Dir() / "picker"; }
  fs::path Incoming() const { return PickerRoot() / "incoming"; }
  fs::path PluginsDir() const { return AppData() / "plugins_app" / "plugins"; }

  // Puts a built plugin into the picker's root as `name`, with its network
  // target's placeholder port replaced by `port`.
  std::string Offer(const std::string& variant, const std::string& name, int port = 65535) {
    std::string bytes = ReadFile(PluginPath(variant));
    const std::string p = std::to_string(port);
    EXPECT_EQ(p.size(), 5u) << "the placeholder has five digits";
    for (auto at = bytes.find("65535"); at != std::string::npos; at = bytes.find("65535", at + 5)) {
      bytes.replace(at, 5, p);
    }
    std::ofstream(Incoming() / name, std::ios::binary) << bytes;
    return "/incoming/" + name;
  }

  json Post(RawClient& who, const std::string& route, const json& body) {
    auto res = who.Send("POST", "/api/plugintest" + route, body.dump());
    EXPECT_EQ(res.status, 200) << route << ": " << res.body;
    return Body(res);
  }

  // Install and confirm; the confirmed record.
  json Install(const std::string& browse) {
    json prepared = Post(*admin_, "/plugins/install", {{"path", browse}});
    EXPECT_EQ(prepared["result"], true) << prepared;
    json confirmed = Post(*admin_, "/plugins/install/confirm", prepared["data"]["newPlugin"]);
    EXPECT_EQ(confirmed, json::parse(R"({"result":true,"data":null,"code":0})")) << confirmed;
    return prepared["data"];
  }

  json List(const json& body = json::object()) { return Post(*admin_, "/plugins/list", body); }

  std::unique_ptr<pluginmgr::instance::PluginInstance> Acquire(
      const std::string& plugin_id, std::vector<pluginmgr::instance::PluginInstanceOption> options = {}) {
    auto inst = manager_->GetPluginInstanceWrappedWithRecipe(context::Background(), plugin_id,
                                                             pluginmgr::types::NewRecipeContext("test"),
                                                             std::move(options));
    EXPECT_TRUE(inst.ok()) << inst.error().Text();
    return inst.ok() ? std::move(*inst) : nullptr;
  }

  RawClient* admin_ = nullptr;
  RawClient* member_ = nullptr;
  std::shared_ptr<pluginmgr::AppPluginManager> manager_;
};

// The road of a new user: install, confirm, list, a test run against a
// loopback upstream, a newer release that evicts the old modules, removal.
TEST_P(AppPluginsServed, InstallTestRunUpdateAndDelete) {
  testsupport::LoopbackHTTPServer upstream([](const testsupport::Request& r) {
    return testsupport::Reply{.body = "hello from " + r.target};
  });
  const std::string v1 = Offer("installable_v1", "testplug.wasm", upstream.Port());
  const std::string v2 = Offer("installable_v2", "testplug-2.wasm", upstream.Port());
  auto sock = testsupport::BrowserSocket(server_->Port(), *admin_);
  ASSERT_TRUE(sock);

  json prepared = Install(v1);
  EXPECT_EQ(prepared["newPlugin"]["pluginId"], "testplug");
  EXPECT_FALSE(prepared.contains("oldPlugin"));
  // The write path is confined to the plugin's own area.
  const std::string area = (PluginsDir() / "testplug_fs" / "data").string();
  EXPECT_EQ(prepared["newPlugin"]["resources"]["fsWriteAccess"], json({{area, "/data"}}));
  EXPECT_EQ(testsupport::NextPush(*sock, "plugin-installed"), "null");

  json listed = List();
  ASSERT_EQ(listed["data"].size(), 1u) << listed;
  const json rec = listed["data"][0];
  EXPECT_EQ(rec["enabled"], true);
  EXPECT_EQ(rec["installSource"], "local");
  EXPECT_EQ(rec["path"], (PluginsDir() / "testplug" / "testplug.wasm").string());
  EXPECT_TRUE(fs::exists(rec["path"].get<std::string>()));
  EXPECT_TRUE(fs::exists(Incoming() / "testplug.wasm")) << "the picker's file stays";
  EXPECT_TRUE(!fs::exists(PluginsDir() / ".staging") || fs::is_empty(PluginsDir() / ".staging"))
      << "the staged copy is gone once confirmed";
  // The confirmed preparation cannot be confirmed a second time.
  json again = Post(*admin_, "/plugins/install/confirm", prepared["newPlugin"]);
  EXPECT_EQ(again["code"], 1009) << again;

  {
    auto inst = Acquire("testplug");
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->HandleCommand({.Name = "version"}).Data["version"], "1.0.0");
    inst->Shutdown();
  }
  EXPECT_EQ(manager_->Loader()->Len(), 1u);

  // A test run of the uninstalled newer file, calling the upstream.
  const std::string url = upstream.URL() + "/quote?x=1";
  json run = Post(*admin_, "/plugins/testrun",
                  {{"plugin", {{"path", v2}, {"config", {{"k", "v"}}}}},
                   {"command", {{"name", "fetch"}, {"params", {{"url", url}}}}}});
  ASSERT_EQ(run["result"], true) << run;
  EXPECT_EQ(run["data"]["resp"]["result"], true) << run;
  EXPECT_EQ(run["data"]["resp"]["data"]["status"], 200) << run;
  ASSERT_TRUE(run["data"].contains("httpLog")) << run;
  EXPECT_NE(run["data"]["httpLog"].get<std::string>().find("/quote?x=1"), std::string::npos) << run;
  ASSERT_EQ(upstream.Requests().size(), 1u);
  // Without config the plugin's init receives null; no request, no log.
  json init = Post(*admin_, "/plugins/testrun", {{"plugin", {{"path", v2}}}, {"command", {{"name", "init"}}}});
  EXPECT_EQ(init["data"]["resp"]["data"]["init"], nullptr) << init;
  EXPECT_FALSE(init["data"].contains("httpLog")) << init;
  EXPECT_EQ(manager_->Loader()->Len(), 1u) << "test runs leave the app's cache alone";

  // The newer release.
  std::vector<events::PluginUpdated> updates;
  std::mutex mu;
  events::Default().Subscribe<events::PluginUpdated>([&](const events::PluginUpdated& e) {
    std::lock_guard lock(mu);
    updates.push_back(e);
  });
  json update = Install(v2);
  EXPECT_EQ(update["oldPlugin"]["version"], "1.0.0");
  EXPECT_EQ(update["newPlugin"]["version"], "2.0.0");
  EXPECT_EQ(testsupport::NextPush(*sock, "plugin-updated"), "null");
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].PluginID, "testplug");
    EXPECT_EQ(updates[0].ID, rec["id"].get<std::uint64_t>());
  }
  EXPECT_EQ(manager_->Loader()->Len(), 0u) << "the old modules are evicted";
  listed = List();
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["id"], rec["id"]);
  EXPECT_EQ(listed["data"][0]["version"], "2.0.0");
  EXPECT_FALSE(fs::exists(PluginsDir() / "testplug" / "testplug.wasm")) << "only the new file stays";
  EXPECT_TRUE(fs::exists(PluginsDir() / "testplug" / "testplug-2.wasm"));
  {
    auto inst = Acquire("testplug");
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->HandleCommand({.Name = "version"}).Data["version"], "2.0.0");
    inst->Shutdown();
  }

  // Removal.
  json removed = Post(*admin_, "/plugins/delete", {{"pluginId", "testplug"}});
  EXPECT_EQ(removed["result"], true) << removed;
  EXPECT_FALSE(fs::exists(PluginsDir() / "testplug"));
  EXPECT_EQ(testsupport::NextPush(*sock, "plugin-uninstalled"), R"({"pluginId":"testplug"})");
  EXPECT_EQ(List()["data"].size(), 0u);
  json gone = Post(*admin_, "/plugins/delete", {{"pluginId", "testplug"}});
  EXPECT_EQ(gone, json({{"result", false}, {"data", "Plugin with ID testplug not found"}, {"code", 1018}}));
}

// Preparation answers 1009 in the order app, category, export; unreadable
// files, links out of the picker and climbs above it give the meta message.
TEST_P(AppPluginsServed, PreparationRefusesInItsOrder) {
  std::ofstream(Incoming() / "garbage.wasm") << "not a module";
  fs::create_symlink(PluginPath("installable_v1"), Incoming() / "link.wasm");
  const std::string meta = "Failed to load meta data from plugin. Make sure the plugin isn't corrupted.";
  const std::pair<std::string, std::string> cases[] = {
      {Offer("installable_v3", "other.wasm"), "This plugin can't be installed because it is not compatible with this app."},
      {Offer("installable_v4", "cat.wasm"), "This plugin can't be installed because its category is not supported."},
      {Offer("installable_v5", "noexport.wasm"),
       "This plugin can't be installed because it is missing one or more required functions."},
      {"/incoming/garbage.wasm", meta},
      {"/incoming/link.wasm", meta},
      {"/../../../../../../etc/hostname", meta},
      {"/incoming/missing.wasm", meta},
  };
  for (const auto& [path, message] : cases) {
    json r = Post(*admin_, "/plugins/install", {{"path", path}});
    EXPECT_EQ(r, json({{"result", false}, {"data", message}, {"code", 1009}})) << path;
  }
  EXPECT_EQ(List({{"appIds", {"*"}}})["data"].size(), 0u);
  EXPECT_TRUE(!fs::exists(PluginsDir() / ".staging") || fs::is_empty(PluginsDir() / ".staging"));
}

// A confirm installs what the file declares and where it came from, never
// what the request claims; a path no preparation gave this user, or a
// plugin ID of two letters, installs nothing.
TEST_P(AppPluginsServed, ConfirmTakesOnlyWhatTheFileAndThePreparationSay) {
  const std::string v1 = Offer("installable_v1", "testplug.wasm");
  json prepared = Post(*admin_, "/plugins/install", {{"path", v1}});
  ASSERT_EQ(prepared["result"], true) << prepared;
  json claim = prepared["data"]["newPlugin"];
  const json declared = claim["resources"];
  claim["resources"]["allowedNetworkTargets"].push_back({{"pattern", "https://evil.example/*"}});
  claim["resources"]["fsWriteAccess"]["/etc"] = "/etc";
  claim["resources"]["marketData"] = true;
  claim["resources"]["secretGrants"] = json::array({{{"connectionId", 7}, {"field", "apiSecret"}}});
  claim["installSource"] = "registry";
  claim["sourceRepoUrl"] = "https://repo.example/index.json";

  // Another user's confirm of the same file is refused.
  RawClient other(server_->Port());
  other.SignUpAndIn("eve@example.org", "eveadmin", "Secret-789");
  auto eve = db::MainDB().Exec("UPDATE users SET role_id = (SELECT role_id FROM users WHERE email = ?) WHERE email = ?",
                               {"root@example.org", "eve@example.org"});
  ASSERT_TRUE(eve.ok());
  other.ClearCookies();
  other.RefreshCrumb();
  ASSERT_EQ(Body(other.Send("POST", "/signin/email", R"({"email":"eve@example.org","password":"Secret-789"})"))["result"],
            true);
  other.RefreshCrumb();
  ASSERT_EQ(Body(other.Send("POST", "/api/apps/enable", R"({"appId":"plugins_app"})"))["result"], true);
  json stolen = Post(other, "/plugins/install/confirm", claim);
  EXPECT_EQ(stolen["code"], 1009) << stolen;
  // The picker's own file was never prepared.
  json direct = claim;
  direct["path"] = (Incoming() / "testplug.wasm").string();
  EXPECT_EQ(Post(*admin_, "/plugins/install/confirm", direct)["code"], 1009);
  EXPECT_EQ(List()["data"].size(), 0u);

  json ok = Post(*admin_, "/plugins/install/confirm", claim);
  ASSERT_EQ(ok["result"], true) << ok;
  json stored = List()["data"][0];
  EXPECT_EQ(stored["resources"], declared);
  EXPECT_EQ(stored["installSource"], "local");
  EXPECT_EQ(stored["sourceRepoUrl"], "");

  // A two-letter plugin ID is refused by the confirm's checks.
  json short_prep = Post(*admin_, "/plugins/install", {{"path", Offer("installable_v6", "ab.wasm")}});
  ASSERT_EQ(short_prep["result"], true) << short_prep;
  json refused = Post(*admin_, "/plugins/install/confirm", short_prep["data"]["newPlugin"]);
  EXPECT_EQ(refused, json({{"result", false}, {"data", {{{"field", "PluginID"}, {"tag", "pluginId"}}}}, {"code", 1009}}));
  EXPECT_EQ(List()["data"].size(), 1u);
  // And ApplyInstall refuses it before anything is written.
  pluginmgr::types::PluginInfo bad{{.PluginID = "ab", .Name = "Short", .AppID = "plugins_app", .Category = "probe"}};
  bad.Path = PluginPath("installable_v6");
  EXPECT_FALSE(manager_->ApplyInstall(bad).ok());
  EXPECT_FALSE(fs::exists(PluginsDir() / "ab"));
}

// Members reach the listing but none of the routes that run code or show
// every user's plugin output; hostile spellings of those paths do not slip
// past the check.
TEST_P(AppPluginsServed, OnlyAllowAllRolesInstallRunAndReadLogs) {
  EXPECT_EQ(member_->Send("POST", "/api/plugintest/plugins/list", "{}").status, 200);
  const char* routes[] = {"/plugins/install",  "/plugins/install/confirm", "/plugins/delete",
                          "/plugins/testrun",  "/plugins/testrun/meta",    "/plugins/logs",
                          "/plugins/logs/mark", "/plugins/stats",          "/plugins/run"};
  for (const char* r : routes) {
    const std::string base = std::string("/api/plugintest") + r;
    for (const std::string& target : {base, "/api/plugintest/." + std::string(r), "/api/plugintest/" + std::string(r),
                                      "/api/plugintest" + std::string(r) + "/"}) {
      auto res = member_->Send("POST", target, R"({"path":"/incoming/x.wasm","pluginId":"x"})");
      EXPECT_TRUE(res.status == 403 || res.status == 404) << target << " " << res.status << " " << res.body;
    }
  }
}

// The plugin writes through its mount into its own area; a link placed
// there that points outside is refused.
TEST_P(AppPluginsServed, AMountedAreaIsThePluginsOwn) {
  Install(Offer("installable_v1", "testplug.wasm"));
  {
    auto inst = Acquire("testplug");
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->HandleCommand({.Name = "write"}).Result, true);
    inst->Shutdown();
  }
  const fs::path area = PluginsDir() / "testplug_fs" / "data";
  EXPECT_EQ(ReadFile(area / "out.txt"), "written by 1.0.0");
  fs::create_symlink("/etc", area / "link");
  auto inst = Acquire("testplug");
  ASSERT_TRUE(inst);
  auto r = inst->HandleCommand({.Name = "readlink"});
  EXPECT_EQ(r.Data["opened"], false) << r.Error;
  inst->Shutdown();
}

// Listing: the app's own by default, every app's with "*", and features
// combined with AND.
TEST_P(AppPluginsServed, ListingFiltersByAppCategoryAndFeatures) {
  Install(Offer("installable_v1", "testplug.wasm"));
  Install(Offer("installable_v7", "second.wasm"));
  pluginmgr::types::PluginInfo foreign{
      {.PluginID = "foreign", .Name = "Foreign", .AppID = "datasrc", .Category = "cex", .Features = {"alpha", "beta"}}};
  foreign.Enabled = true;
  ASSERT_FALSE(db::MainDB().Insert(foreign));
  auto ids = [](const json& reply) {
    std::vector<std::string> out;
    for (const auto& r : reply["data"]) out.push_back(r["pluginId"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids(List()), (V{"secondplug", "testplug"}));
  EXPECT_EQ(ids(List({{"appIds", {"*"}}})), (V{"foreign", "secondplug", "testplug"}));
  EXPECT_EQ(ids(List({{"appIds", {"*", "datasrc"}}})), (V{"foreign"}));
  EXPECT_EQ(ids(List({{"appIds", {"*"}}, {"features", {"alpha", "beta", ""}}})), (V{"foreign", "testplug"}));
  EXPECT_EQ(ids(List({{"appIds", {"*"}}, {"categories", {"probe", ""}}, {"features", {"beta"}}})),
            (V{"secondplug", "testplug"}));
  EXPECT_EQ(List({{"categories", {"none"}}})["data"], json::array());
  // A record found by every manager, refused by one without its recipe.
  auto inst = manager_->GetPluginInstanceWithRecipe(context::Background(), "foreign",
                                                    pluginmgr::types::NewRecipeContext("x"));
  ASSERT_FALSE(inst.ok());
  EXPECT_EQ(inst.error().Text(), "no recipe registered for plugin category 'cex' (plugin ID: foreign)");
  // Disabled and blocked records are refused even with a cached module.
  ASSERT_TRUE(Acquire("testplug"));
  // The stream connections: one manager per app, made once even when first
  // requests race.
  std::vector<std::shared_ptr<pluginmgr::ws::Manager>> seen(4);
  {
    std::vector<std::thread> racers;
    for (auto& slot : seen) racers.emplace_back([&slot, m = manager_] { slot = m->GetWebSocketManager(); });
    for (auto& t : racers) t.join();
  }
  ASSERT_NE(seen[0], nullptr);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  ASSERT_TRUE(db::MainDB().Exec("UPDATE plugins SET enabled = ? WHERE plugin_id = ?", {false, "testplug"}).ok());
  auto off = manager_->GetPluginInstanceWithRecipe(context::Background(), "testplug",
                                                   pluginmgr::types::NewRecipeContext("test"));
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Text(), "plugin 'testplug' is disabled");
}

// Sandbox entries: saved per user, replaced under the same key, removed;
// concurrent saves of one user all survive; the stored map is sealed.
TEST_P(AppPluginsServed, SandboxEntriesPerUser) {
  auto sock = testsupport::BrowserSocket(server_->Port(), *member_);
  ASSERT_TRUE(sock);
  EXPECT_EQ(Post(*member_, "/plugins/sandbox/entry/create", {{"key", "k1"}, {"value", "one"}}),
            json({{"result", true}, {"data", {{"key", "k1"}}}, {"code", 0}}));
  EXPECT_EQ(testsupport::NextPush(*sock, "setting-changed").empty(), false);
  Post(*member_, "/plugins/sandbox/entry/create", {{"key", "k1"}, {"value", "uno"}});
  EXPECT_EQ(Post(*member_, "/plugins/sandbox/entry/get", {{"key", "k1"}})["data"],
            json({{"key", "k1"}, {"value", "uno"}}));
  EXPECT_EQ(Post(*admin_, "/plugins/sandbox/entry/get", {{"key", "k1"}}),
            json({{"result", false}, {"data", "Preset not found"}, {"code", 1018}}));
  EXPECT_EQ(Post(*member_, "/plugins/sandbox/entry/create", {{"key", "k2"}})["code"], 1009);
  EXPECT_EQ(Post(*member_, "/plugins/sandbox/entry/remove", {{"key", "nope"}})["data"], json({{"removed", false}}));
  EXPECT_EQ(Post(*member_, "/plugins/sandbox/entry/remove", {{"key", "k1"}})["data"], json({{"removed", true}}));
  EXPECT_EQ(Post(*member_, "/plugins/sandbox/entry/get", {{"key", "k1"}})["code"], 1018);

  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      RawClient same = *member_;
      auto res = same.Send("POST", "/api/plugintest/plugins/sandbox/entry/create",
                           json{{"key", "p" + std::to_string(i)}, {"value", "secret-value-" + std::to_string(i)}}.dump());
      if (Body(res)["result"] == true) ok++;
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(ok.load(), kWriters);
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_EQ(Post(*member_, "/plugins/sandbox/entry/get", {{"key", "p" + std::to_string(i)}})["data"]["value"],
              "secret-value-" + std::to_string(i));
  }
  auto rows = db::MainDB().Query("SELECT value FROM settings WHERE \"key\" = ?", {"plugins_app.plugins.sandbox.entries"});
  ASSERT_TRUE(rows.ok());
  for (const auto& row : rows->rows) EXPECT_EQ(row[0].String().find("secret-value"), std::string::npos);
}

// Statistics: a failed call counts as a call and an error, a cached
// answer as neither; the compiled modules of every manager add up; the
// gauges are sampled into metrics.db.
TEST_P(AppPluginsServed, StatisticsCountCallsAndModules) {
  Install(Offer("installable_v1", "testplug.wasm"));
  Install(Offer("installable_v7", "second.wasm"));
  const fs::path kv_path = server_->Dir() / "kv.db";
  auto kv = kvcache::Cache::New(kv_path.string(), 1h);
  ASSERT_TRUE(kv.ok()) << kv.error().Text();
  // The counters live as long as the process: compare against a baseline.
  auto counters = [&](const std::string& id) {
    json stats = Post(*admin_, "/plugins/stats", json::object());
    for (const auto& r : stats["data"]["plugins"]) {
      if (r["pluginId"] == id) return std::pair{r["calls"].get<std::int64_t>(), r["errors"].get<std::int64_t>()};
    }
    return std::pair<std::int64_t, std::int64_t>{-1, -1};
  };
  const auto [calls0, errors0] = counters("testplug");
  {
    auto inst = Acquire("testplug", {pluginmgr::instance::WithResponseCache(kv->get())});
    ASSERT_TRUE(inst);
    EXPECT_FALSE(inst->HandleCommand({.Name = "fail"}).Result);
    EXPECT_TRUE(inst->HandleCommand({.Name = "cached"}).Result);
    EXPECT_TRUE(inst->HandleCommand({.Name = "cached"}).Result);
    inst->Shutdown();
  }
  json stats = Post(*admin_, "/plugins/stats", json::object());
  ASSERT_EQ(stats["result"], true) << stats;
  std::map<std::string, json> rows;
  for (const auto& r : stats["data"]["plugins"]) rows[r["pluginId"]] = r;
  ASSERT_EQ(rows.size(), 2u) << stats;
  EXPECT_EQ(rows["testplug"]["calls"].get<std::int64_t>() - calls0, 2) << "the failed call and the first cached one";
  EXPECT_EQ(rows["testplug"]["errors"].get<std::int64_t>() - errors0, 1);
  EXPECT_GT(rows["testplug"]["lastUsedMs"].get<std::int64_t>(), 0);
  if (counters("secondplug").first == 0) EXPECT_EQ(rows["secondplug"]["lastUsedMs"], 0);
  EXPECT_EQ(rows["testplug"]["enabled"], true);
  EXPECT_EQ(rows["testplug"]["category"], "probe");
  EXPECT_GE(stats["data"]["summary"]["callsErrors"].get<std::int64_t>(), 1);

  // Two managers of their own holding 3 and 5 modules, limits 50 and 20.
  auto& cfg_b = conf::Instance("stats_b");
  auto a = pluginmgr::NewAppPluginManager("stats_a", conf::Instance("stats_a"));
  pluginmgr::NewAppPluginManager("stats_b", cfg_b);
  ASSERT_FALSE(cfg_b.Set(0, pluginmgr::kMaxMemoryInstances, 20));
  auto b = pluginmgr::NewAppPluginManager("stats_b", cfg_b);
  pluginmgr::types::PluginInfo echo{{.PluginID = "echoer", .Name = "Echo", .AppID = "stats_a", .Category = "x"}};
  echo.Path = PluginPath("echo");
  echo.Enabled = true;
  ASSERT_FALSE(db::MainDB().Insert(echo));
  for (const auto& [m, n] : {std::pair{a.get(), 3}, std::pair{b.get(), 5}}) {
    for (int i = 0; i < n; ++i) {
      auto safe = m->Loader()->InstanceFromPlugin(context::Background(), "k" + std::to_string(i), {}, {}, echo);
      ASSERT_TRUE(safe.ok()) << safe.error().Text();
      (*safe)->Close(context::Background());
    }
  }
  // The plugins app's own manager holds none once its module is evicted.
  manager_->Loader()->Remove("testplug");
  ASSERT_EQ(manager_->Loader()->Len(), 0u);
  stats = Post(*admin_, "/plugins/stats", json::object());
  EXPECT_EQ(stats["data"]["cache"]["compiledEntries"], 8) << stats["data"]["cache"];
  EXPECT_EQ(stats["data"]["cache"]["maxCompiled"], 50);

  // Gauges: registered once, sampled into metrics.db.
  const auto meta = monitor::GetGaugeMeta();
  ASSERT_TRUE(meta.count("plugins.calls_total"));
  EXPECT_EQ(meta.at("plugins.calls_total").Category, "Plugin Manager");
  EXPECT_EQ(meta.at("plugins.calls_total").Label, "Calls Total");

  monitor::SampleOnce();
  auto h = monitor::DB();
  ASSERT_TRUE(h);
  for (const char* name : {"plugins.instantiations", "plugins.calls_total", "plugins.errors_total",
                           "plugins.cache_hits_total", "plugins.cache_misses_total", "plugins.ws_connections",
                           "plugins.rate_limit_denied_total"}) {
    auto n = h.Query("SELECT COUNT(*) FROM gauge_samples WHERE name = ?", {std::string(name)});
    ASSERT_TRUE(n.ok());
    EXPECT_GE(n->rows[0][0].Int(), 1) << name;
  }
  auto calls = h.Query("SELECT MAX(value) FROM gauge_samples WHERE name = ?", {std::string("plugins.errors_total")});
  ASSERT_TRUE(calls.ok());
  EXPECT_GE(calls->rows[0][0].Int(), 1);
}

INSTANTIATE_TEST_SUITE_P(Dialects, AppPluginsServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
