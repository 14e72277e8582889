// The connection routes and the plugin-update upkeep on a running server,
// on SQLite and PostgreSQL: sealed and masked settings as the database
// shows them (sqlite3, psql), updates that keep, replace or drop a secret,
// other users' and unknown IDs, the browser event through an npm ws peer,
// and a plugin update over three connections of two users.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "concurrency/task.hpp"
#include "datasrc/builtin/acp/acp.hpp"
#include "datasrc/builtin/ai/setup.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/plugin/plugin.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/json.hpp"
#include "server/fill.hpp"
#include "support/run_process.hpp"
#include "support/running_server.hpp"
#include "support/served_edition.hpp"
#include "support/wait_until.hpp"
#include "testedition/fake_exchange.hpp"
#include "web/socket_client.hpp"
#include "ws/ws.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::RawResponse;

json::Value Body(const RawResponse& r) {
  auto doc = json::Parse(r.body);
  EXPECT_TRUE(doc.ok()) << r.body;
  return doc.ok() ? *doc : json::Value();
}

class ConnectionRoutesTest : public testsupport::ServedEditionTest {
 protected:
  void SetUp() override {
    register_routes_ = [this](web::App&, web::RouteGroup&) {
      // The manager is up by now (the data-source step runs before the apps).
      ASSERT_FALSE(datasrc::RegisterProvider("fake_exchange", testedition::FakeExchangeFactory(script_),
                                             testedition::FakeExchangeFields,
                                             {.Service = "fake_exchange", .Name = "Fake exchange",
                                              .Description = "A test venue", .Category = "cex"}));
    };
    // The core alone, as the data sources meet it, without the test edition's apps.
    change_program_ = [](server::Program) { return server::Program{}; };
    StartEdition("datasrc_routes");
    if (IsSkipped() || HasFatalFailure()) return;
    ann_ = &SignUp("ann@example.org", "annsmith", "Secret-123");
    bob_ = &SignUp("bob@example.org", "bobjones", "Secret-456");
  }

  std::uint64_t UserID(const std::string& username) {
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE username = ?", {username});
    EXPECT_TRUE(rows.ok() && rows->rows.size() == 1);
    return rows.ok() && rows->rows.size() == 1 ? static_cast<std::uint64_t>(rows->rows[0][0].Int()) : 0;
  }

  // The stored configuration of a connection as the database's own client
  // prints it.
  json::Value StoredByCLI(std::uint64_t id) {
    const std::string sql = "SELECT configuration FROM datasrc_connections WHERE id = " + std::to_string(id);
    testsupport::ProcessResult out = server_->QueryByClient(sql);
    EXPECT_EQ(out.status, 0) << out.out;
    auto doc = json::Parse(out.out);
    EXPECT_TRUE(doc.ok()) << out.out;
    return doc.ok() ? *doc : json::Value();
  }

  // The test's own connections: every account the market proxy is enabled
  // for at sign-up (a default app of the edition) has one of the proxy's,
  // which the counts below leave out.
  static std::string Own(std::string_view where) {
    return (where.empty() ? std::string() : std::string(where) + " AND ") + "service <> 'market_proxy'";
  }
  static std::int64_t Made(std::string_view where = {}, const db::Args& args = {}) {
    return *db::MainDB().Count<datasrc::Connection>(Own(where), args);
  }

  RawResponse Save(RawClient& who, const json::Value& body) { return who.Send("POST", "/api/datasrc/connection/save", body.dump()); }

  std::shared_ptr<testedition::FakeExchangeScript> script_ = std::make_shared<testedition::FakeExchangeScript>();
  RawClient *ann_ = nullptr, *bob_ = nullptr;
};

TEST_P(ConnectionRoutesTest, SavedSecretsAreSealedMaskedKeptReplacedAndDropped) {
  const std::uint64_t ann = UserID("annsmith");
  // An npm ws peer on ann's session counts her "data-sources-changed" pushes.
  const std::string node = "/usr/bin/node";  // Debian's nodejs (scripts/install-deps.sh)
  ASSERT_TRUE(std::filesystem::exists(node)) << "the npm ws peer needs node (scripts/install-deps.sh)";
  std::future<testsupport::ProcessResult> peer;
  {
    const std::string modules = TERMINAL_SOURCE_DIR "/deps/node-ws/node_modules";
    ASSERT_TRUE(std::filesystem::exists(modules + "/ws")) << "npm package ws missing under " << modules;
    ::setenv("NODE_PATH", modules.c_str(), 1);
    std::set<std::string> before;
    for (const auto& c : *ws::Connections().Get(ann)) before.insert(c->ID());
    const json::Value cfg = {{"url", "ws://127.0.0.1:" + std::to_string(server_->Port()) + "/echo"},
                             {"cookie", ann_->CookieHeader()},
                             {"event", "data-sources-changed"},
                             {"count", 5}};
    peer = std::async(std::launch::async, [&, cfg] {
      return testsupport::RunProcess({"/usr/bin/timeout", "30", node,
                                   TERMINAL_SOURCE_DIR "/tests/aichat/peer/tool_use_peer.js", cfg.dump()});
    });
    auto joined = [&] {
      for (const auto& c : *ws::Connections().Get(ann)) {
        if (!before.contains(c->ID())) return true;
      }
      return false;
    };
    ASSERT_TRUE(testsupport::WaitUntil(joined)) << "the peer did not connect";
  }

  auto created = Save(*ann_, {{"label", "main"}, {"category", "cex"}, {"service", "fake_exchange"},
                              {"configuration", {{"apiKey", "k-first"}, {"region", "eu"}}}});
  ASSERT_EQ(created.body, R"({"result":true,"data":null,"code":0})");
  auto rows = db::MainDB().Find<datasrc::Connection>(Own("user_id = ?"), {ann});
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  const std::uint64_t id = (*rows)[0].ID;

  // At rest: base64 ciphertext of ann's key, the region in clear.
  json::Value stored = StoredByCLI(id);
  const std::string sealed = stored["apiKey"].get<std::string>();
  EXPECT_EQ(stored["region"], "eu");
  EXPECT_EQ(sealed.find("k-first"), std::string::npos);
  EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
  EXPECT_EQ(*enc::ForUser(ann)->Decrypt(sealed), "k-first");

  // The list shows the mask, never the value.
  auto list = ann_->Send("POST", "/api/datasrc/connections", "{}");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find(sealed), std::string::npos);
  const json::Value all = Body(list)["data"];
  json::Value listed = json::Value::array();
  for (const auto& c : all) {
    if (c.value("service", "") != "market_proxy") listed.push_back(c);
  }
  ASSERT_EQ(listed.size(), 1u) << list.body;
  EXPECT_EQ(listed[0]["configuration"], (json::Value{{"apiKey", "********"}, {"region", "eu"}}));
  EXPECT_EQ(listed[0]["features"], (json::Value{"getMarkets", "getOHLCV", "watchOHLCV"}));
  EXPECT_EQ(Body(ann_->Send("POST", "/api/datasrc/connections", R"({"categories":["dex"]})"))["data"], json::Value::array());
  EXPECT_EQ(Body(ann_->Send("POST", "/api/datasrc/connections", R"({"features":{"allOf":["nope"]}})"))["data"],
            json::Value::array());

  // The live instance sees the opened settings.
  datasrc::Response region = datasrc::Manager()->Request(context::Background(), id, {.Name = "getRegion"});
  EXPECT_EQ(region.Data, "eu");

  struct Step {
    const char* name;
    json::Value configuration;
    std::optional<std::string> want_key;  // none: no apiKey stored
    std::string want_region;
  } steps[] = {
      {"the mask keeps the key", {{"apiKey", "********"}, {"region", "us"}}, "k-first", "us"},
      {"a new value replaces it", {{"apiKey", "k-second"}, {"region", "us"}}, "k-second", "us"},
      {"leaving it out removes it", {{"region", "ap"}}, std::nullopt, "ap"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto saved = Save(*ann_, {{"id", id}, {"label", "main"}, {"category", "cex"}, {"service", "fake_exchange"},
                              {"configuration", s.configuration}});
    ASSERT_EQ(saved.body, R"({"result":true,"data":null,"code":0})");
    json::Value now = StoredByCLI(id);
    EXPECT_EQ(now["region"], s.want_region);
    if (s.want_key) {
      ASSERT_TRUE(now.contains("apiKey"));
      EXPECT_EQ(*enc::ForUser(ann)->Decrypt(now["apiKey"].get<std::string>()), *s.want_key);
    } else {
      EXPECT_FALSE(now.contains("apiKey"));
    }
  }

  // Bob may neither change nor delete ann's connection; unknown IDs are 1018.
  const json::Value before = StoredByCLI(id);
  auto theirs = Save(*bob_, {{"id", id}, {"label", "x"}, {"category", "cex"}, {"service", "fake_exchange"},
                             {"configuration", {{"region", "stolen"}}}});
  EXPECT_EQ(theirs.body, R"({"result":false,"data":"You don't have permission to update this connection","code":1009})");
  auto theirs_del = bob_->Send("POST", "/api/datasrc/connection/delete", json::Value{{"id", id}}.dump());
  EXPECT_EQ(theirs_del.body, R"({"result":false,"data":"You don't have permission to delete this connection","code":1009})");
  EXPECT_EQ(StoredByCLI(id), before);
  auto unknown = Save(*ann_, {{"id", 999999}, {"label", "x"}, {"category", "cex"}, {"service", "fake_exchange"}});
  EXPECT_EQ(unknown.body, R"({"result":false,"data":"Connection not found","code":1018})");
  auto unknown_del = ann_->Send("POST", "/api/datasrc/connection/delete", R"({"id":999999})");
  EXPECT_EQ(unknown_del.body, R"({"result":false,"data":"Connection not found","code":1018})");

  // A service nobody registered is refused: its secrets would be stored in clear.
  auto nobody = Save(*ann_, {{"label", "x"}, {"category", "cex"}, {"service", "no_such_service"},
                             {"configuration", {{"apiKey", "plain"}}}});
  EXPECT_EQ(Body(nobody)["code"], 1009);
  auto uninstalled = Save(*ann_, {{"label", "x"}, {"category", "cex"}, {"pluginId", "not-installed"},
                                  {"configuration", {{"apiKey", "plain"}}}});
  EXPECT_EQ(Body(uninstalled)["code"], 1009);
  auto neither = Save(*ann_, {{"label", "x"}, {"category", "cex"}});
  EXPECT_EQ(neither.body,
            R"({"result":false,"data":"Either service (for built-ins) or pluginID (for plugins) must be specified","code":1009})");
  EXPECT_EQ(Made(), 1);

  // Signed out: refused and nothing written.
  RawClient anonymous(server_->Port());
  anonymous.RefreshCrumb();
  const std::string anon_body = R"({"label":"x","category":"cex","service":"fake_exchange"})";
  for (const char* target : {"/api/datasrc/connection/save", "//api/datasrc/connection/save",
                             "/api/./datasrc/connection/save", "/api/datasrc%2fconnection/save",
                             "/API/datasrc/connection/save", "/api/datasrc/connection/save/"}) {
    SCOPED_TRACE(target);
    auto anon = anonymous.Send("POST", target, anon_body);
    EXPECT_EQ(anon.body.find(R"("result":true)"), std::string::npos) << anon.status << " " << anon.body;
    EXPECT_EQ(Made(), 1);
  }

  // Delete: the row, the instance and its cached answers go.
  ASSERT_TRUE(datasrc::Manager()->Request(context::Background(), id, {.Name = "getMarkets"}).Result);
  const int calls = script_->calls;
  const int shutdowns = script_->shutdowns;  // the saves above shut their instances down
  auto deleted = ann_->Send("POST", "/api/datasrc/connection/delete", json::Value{{"id", id}}.dump());
  ASSERT_EQ(deleted.body, R"({"result":true,"data":null,"code":0})");
  EXPECT_EQ(Made(), 0);
  EXPECT_EQ(script_->shutdowns, shutdowns + 1);
  EXPECT_FALSE(datasrc::Manager()->Cache().GetJSON(datasrc::DataSourceManager::CacheKey(id, {.Name = "getMarkets"})).ok());
  EXPECT_EQ(script_->calls, calls);

  {
    auto run = peer.get();
    ASSERT_EQ(run.status, 0) << run.out;
    const std::string last = run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1);
    auto parsed = json::Parse(last);
    ASSERT_TRUE(parsed.ok()) << run.out;
    const json::Value seen = *parsed;
    ASSERT_TRUE(seen.is_array()) << run.out;
    EXPECT_EQ(seen.size(), 5u) << "a create, three updates and a delete";
  }
}

// A save reaches the running instance: the next command is served by an
// instance built from the saved settings, the old one's cached answers and
// streams are gone (a reader sees its queue close and subscribes again),
// and an answer the old instance was still computing is not cached.
TEST_P(ConnectionRoutesTest, ASavedConnectionReachesItsRunningInstance) {
  auto created = Save(*ann_, {{"label", "main"}, {"category", "cex"}, {"service", "fake_exchange"},
                              {"configuration", {{"apiKey", "k"}, {"region", "eu"}}}});
  ASSERT_EQ(created.body, R"({"result":true,"data":null,"code":0})");
  auto row = db::MainDB().First<datasrc::Connection>("service = ?", {std::string("fake_exchange")});
  ASSERT_TRUE(row.ok());
  const std::uint64_t id = row->ID;
  auto m = datasrc::Manager();
  auto region = [&] { return m->Request(context::Background(), id, {.Name = "getRegion"}).Data; };
  const std::string markets_key = datasrc::DataSourceManager::CacheKey(id, {.Name = "getMarkets"});

  struct Step {
    const char* name;
    std::string region;
  } steps[] = {{"first change", "us"}, {"second change", "ap"}, {"back again", "eu"}};
  std::string was = "eu";
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(region(), was);
    ASSERT_TRUE(m->Request(context::Background(), id, {.Name = "getMarkets"}).Result);
    ASSERT_TRUE(m->Cache().GetJSON(markets_key).ok()) << "the answer asks to be kept for 60 s";
    auto stream = m->Subscribe(id, {.Name = "watchOHLCV"});
    ASSERT_TRUE(stream.ok()) << stream.error().Text();
    const int built = script_->built;

    auto saved = Save(*ann_, {{"id", id}, {"label", "main"}, {"category", "cex"}, {"service", "fake_exchange"},
                              {"configuration", {{"apiKey", "********"}, {"region", step.region}}}});
    ASSERT_EQ(saved.body, R"({"result":true,"data":null,"code":0})");
    EXPECT_FALSE(m->Cache().GetJSON(markets_key).ok()) << "a cached answer of the old settings survived";
    EXPECT_EQ(m->Actors().StreamCount(id), 0u);
    auto [ctx, cancel] = context::WithTimeout(context::Background(), 10s);
    auto left = stream->first->Receive(ctx);
    cancel();
    ASSERT_FALSE(left.ok());
    EXPECT_TRUE(left.error().Is(global::errs::kClosed)) << left.error().Text();
    EXPECT_EQ(region(), step.region);
    EXPECT_EQ(script_->built, built + 1);
    EXPECT_EQ(script_->shutdowns, built);
    was = step.region;
  }

  // A getMarkets parked in the old instance while the save runs: its
  // answer comes after the save and must not be kept.
  script_->hold_until = 2;
  auto parked = std::async(std::launch::async, [&] { return m->Request(context::Background(), id, {.Name = "getMarkets"}); });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (script_->waiting->load() < 1 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(script_->waiting->load(), 1) << "the request did not reach the source";
  auto saved = Save(*ann_, {{"id", id}, {"label", "main"}, {"category", "cex"}, {"service", "fake_exchange"},
                            {"configuration", {{"region", "sa"}}}});
  ASSERT_EQ(saved.body, R"({"result":true,"data":null,"code":0})");
  ++*script_->waiting;  // releases the parked call
  EXPECT_TRUE(parked.get().Result);
  script_->hold_until = 0;
  EXPECT_FALSE(m->Cache().GetJSON(markets_key).ok()) << "the old instance's late answer was cached";
  EXPECT_EQ(region(), "sa");
}

// What one user may store is bounded: the settings' size (a 1009 naming
// the field), the label's length and the number of connections.
TEST_P(ConnectionRoutesTest, SettingsLabelsAndConnectionsAreBounded) {
  const std::uint64_t ann = UserID("annsmith");
  // {"region":"..."} around a text of n bytes.
  auto settings = [](std::size_t total) {
    const std::size_t frame = std::string(R"({"region":""})").size();
    return json::Value{{"region", std::string(total - frame, 'x')}};
  };
  struct Case {
    const char* name;
    std::string label;
    json::Value configuration;
    std::string want;  // the reply body; empty: success
  } cases[] = {
      {"settings at the limit", "a", settings(datasrc::kMaxConfigurationBytes), ""},
      {"settings one byte over", "b", settings(datasrc::kMaxConfigurationBytes + 1),
       R"({"result":false,"data":[{"field":"Configuration","tag":"max"}],"code":1009})"},
      {"settings of 900 KiB", "c", settings(900 * 1024),
       R"({"result":false,"data":[{"field":"Configuration","tag":"max"}],"code":1009})"},
      {"label at the limit", std::string(200, 'l'), json::Value::object(), ""},
      {"label one over", std::string(201, 'l'), json::Value::object(),
       R"({"result":false,"data":[{"field":"Label","tag":"max"}],"code":1009})"},
  };
  std::int64_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Save(*ann_, {{"label", c.label}, {"category", "cex"}, {"service", "fake_exchange"},
                            {"configuration", c.configuration}});
    if (c.want.empty()) {
      EXPECT_EQ(res.body, R"({"result":true,"data":null,"code":0})");
      ++stored;
    } else {
      EXPECT_EQ(res.body, c.want);
    }
    EXPECT_EQ(Made("user_id = ?", {ann}), stored);
  }
  // An update is held to the same size.
  auto first = db::MainDB().First<datasrc::Connection>("user_id = ? AND label = ?", {ann, std::string("a")});
  ASSERT_TRUE(first.ok());
  auto grown = Save(*ann_, {{"id", first->ID}, {"label", "a"}, {"category", "cex"}, {"service", "fake_exchange"},
                            {"configuration", settings(datasrc::kMaxConfigurationBytes + 1)}});
  EXPECT_EQ(grown.body, R"({"result":false,"data":[{"field":"Configuration","tag":"max"}],"code":1009})");

  // Up to the limit of connections; past it a clear refusal, for ann only.
  // The market proxy's connection counts towards the limit too.
  const std::int64_t held = *db::MainDB().Count<datasrc::Connection>("user_id = ?", {ann});
  for (std::int64_t i = held; i < static_cast<std::int64_t>(datasrc::kMaxConnectionsPerUser); ++i) {
    datasrc::Connection c{.Label = "n", .UserID = ann, .Type = "builtin", .Service = "fake_exchange", .Category = "cex"};
    ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));
  }
  const json::Value one = {{"label", "one more"}, {"category", "cex"}, {"service", "fake_exchange"}};
  EXPECT_EQ(Save(*ann_, one).body,
            global::Sprintf(R"({"result":false,"data":"Maximum connections (%d) reached","code":1009})",
                            datasrc::kMaxConnectionsPerUser));
  EXPECT_EQ(*db::MainDB().Count<datasrc::Connection>("user_id = ?", {ann}),
            static_cast<std::int64_t>(datasrc::kMaxConnectionsPerUser));
  EXPECT_EQ(Save(*bob_, one).body, R"({"result":true,"data":null,"code":0})");
  // Changing one of them is still allowed.
  EXPECT_EQ(Save(*ann_, {{"id", first->ID}, {"label", "a2"}, {"category", "cex"}, {"service", "fake_exchange"}}).body,
            R"({"result":true,"data":null,"code":0})");
}

TEST_P(ConnectionRoutesTest, SupportedListsTheRegisteredServicesWithTheirFields) {
  auto res = ann_->Send("GET", "/api/datasrc/supported/cex");
  ASSERT_EQ(res.status, 200) << res.body;
  json::Value data = Body(res)["data"];
  ASSERT_TRUE(data.is_array()) << res.body;
  json::Value fake;
  for (const auto& d : data) {
    if (d["service"] == "fake_exchange") fake = d;
  }
  ASSERT_FALSE(fake.is_null()) << res.body;
  EXPECT_EQ(fake["type"], "builtin");
  EXPECT_EQ(fake["name"], "Fake exchange");
  EXPECT_FALSE(fake.contains("pluginId"));
  EXPECT_EQ(fake["configFields"][0]["name"], "apiKey");
  EXPECT_EQ(fake["configFields"][0]["encrypt"], true);
  EXPECT_EQ(fake["configFields"][0]["mask"], true);
  EXPECT_EQ(Body(ann_->Send("GET", "/api/datasrc/supported/dex"))["data"], json::Value::array());

  // At server shutdown the live instances are shut down with it.
  ASSERT_TRUE(Save(*ann_, {{"label", "m"}, {"category", "cex"}, {"service", "fake_exchange"}}).body.find("true") !=
              std::string::npos);
  auto rows = db::MainDB().Find<datasrc::Connection>(Own(""));
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  ASSERT_TRUE(datasrc::Manager()->Request(context::Background(), (*rows)[0].ID, {.Name = "getMarkets"}).Result);
  EXPECT_EQ(script_->shutdowns, 0);
  ASSERT_TRUE(server_->Stop().has_value());
  EXPECT_EQ(script_->shutdowns, 1);
  // The manager ended with the server's objects: nothing is left to read.
  EXPECT_DEATH(datasrc::Manager(), "no datasrc::State installed");
}

// One "data-sources-changed" per owner, however many of their connections
// the update touched; a sentinel push marks the end of what to read.
int ChangedPushesBeforeSentinel(web::WsClient& sock) {
  int n = 0;
  for (;;) {
    auto m = sock.Receive(10s);
    if (!m.ok()) return -1;
    if (m->data.find("\"sentinel\"") != std::string::npos) return n;
    if (m->data.find("\"data-sources-changed\"") != std::string::npos) ++n;
  }
}

TEST_P(ConnectionRoutesTest, PluginUpdateDropsEveryInstanceAndTellsEachOwnerOnce) {
  auto m = datasrc::Manager();
  ASSERT_NE(m, nullptr);
  auto plugin_script = std::make_shared<testedition::FakeExchangeScript>();
  m->Registry().RegisterPluginFactory(testedition::FakeExchangeFactory(plugin_script));
  const std::uint64_t ann = UserID("annsmith"), bob = UserID("bobjones");
  std::vector<std::uint64_t> ids;
  for (std::uint64_t owner : {ann, ann, bob}) {
    datasrc::Connection c{.Label = "p", .UserID = owner, .Type = "plugin", .Category = "cex", .PluginID = "fake_plugin"};
    ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), c));
    ids.push_back(c.ID);
    ASSERT_TRUE(m->Request(context::Background(), c.ID, {.Name = "getMarkets"}).Result);
  }
  datasrc::Connection other{.Label = "o", .UserID = bob, .Type = "plugin", .Category = "cex", .PluginID = "other_plugin"};
  ASSERT_FALSE(datasrc::core::InsertConnection(db::MainDB(), other));
  ASSERT_TRUE(m->Request(context::Background(), other.ID, {.Name = "getMarkets"}).Result);
  ASSERT_EQ(plugin_script->built, 4);
  auto ann_sock = testsupport::BrowserSocket(server_->Port(), *ann_);
  auto bob_sock = testsupport::BrowserSocket(server_->Port(), *bob_);
  ASSERT_TRUE(ann_sock && bob_sock);

  // Another app's plugin of the same ID changes nothing.
  events::Default().Publish(events::PluginUpdated{.PluginID = "fake_plugin", .AppID = "other_app", .Category = "dex"});
  EXPECT_EQ(plugin_script->shutdowns, 0);

  events::Default().Publish(events::PluginUpdated{.PluginID = "fake_plugin", .AppID = "datasrc", .Category = "dex"});
  EXPECT_EQ(plugin_script->shutdowns, 3);
  for (std::uint64_t id : ids) EXPECT_FALSE(m->Registry().CachedInstance(id).second);
  EXPECT_TRUE(m->Registry().CachedInstance(other.ID).second);
  EXPECT_EQ(*db::MainDB().Count<datasrc::Connection>("category = ?", {std::string("dex")}), 3);
  const ws::UserMsg sentinel{.UserIDs = {ann, bob}, .Event = "sentinel"};
  ASSERT_FALSE(sentinel.Send());
  EXPECT_EQ(ChangedPushesBeforeSentinel(*ann_sock), 1);
  EXPECT_EQ(ChangedPushesBeforeSentinel(*bob_sock), 1);

  // Their cached answers went too: the next request reaches a new instance.
  const int calls = plugin_script->calls;
  ASSERT_TRUE(m->Request(context::Background(), ids[0], {.Name = "getMarkets"}).Result);
  EXPECT_EQ(plugin_script->calls, calls + 1);
  EXPECT_EQ(plugin_script->built, 5);
}

// The start-up slots that later packages fill: every registrar of built-in
// services runs in the order it was added (a later one may replace an
// earlier one's service), and each new user makes the settings be declared
// again; a failure there is logged and the sign-up goes on.
TEST(StartUpSlotsTest, RegistrarsRunInOrderAndEachNewUserDeclaresTheSettings) {
  std::vector<std::string> order;
  auto first = std::make_shared<testedition::FakeExchangeScript>();
  auto second = std::make_shared<testedition::FakeExchangeScript>();
  std::atomic<int> declared{0};
  // The slots live in the server's own services: the program fills them.
  server::Program program;
  program.slot_fillers.push_back([&] {
    datasrc::Hooks& hooks = datasrc::StartupHooks();
    hooks.register_builtins.push_back([&](datasrc::core::Registry& r, const auto& limiter) {
      order.push_back("first");
      EXPECT_NE(limiter, nullptr);
      r.RegisterBuiltIn("venue_a", testedition::FakeExchangeFactory(first), testedition::FakeExchangeFields,
                        {.Service = "venue_a", .Name = "A from first", .Category = "cex"});
      r.RegisterBuiltIn("venue_b", testedition::FakeExchangeFactory(first), testedition::FakeExchangeFields,
                        {.Service = "venue_b", .Name = "B", .Category = "cex"});
    });
    hooks.register_builtins.push_back([&](datasrc::core::Registry& r, const auto&) {
      order.push_back("second");
      r.RegisterBuiltIn("venue_a", testedition::FakeExchangeFactory(second), testedition::FakeExchangeFields,
                        {.Service = "venue_a", .Name = "A from second", .Category = "cex"});
    });
    hooks.declare_settings = [&]() -> global::Error {
      return ++declared == 3 ? global::Error::New("settings store unavailable") : global::Error{};
    };
  });

  testsupport::RunningServer server(server::RunHooks{.program = std::move(program)});
  ASSERT_TRUE(server.WaitReady()) << "server did not start";
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(declared, 1) << "start-up declares the settings once";
  RawClient ann(server.Port());
  ann.SignUpAndIn("ann@example.org", "annsmith", "Secret-123");
  EXPECT_EQ(declared, 2);
  RawClient bob(server.Port());
  bob.SignUpAndIn("bob@example.org", "bobjones", "Secret-456");
  EXPECT_EQ(declared, 3);
  EXPECT_EQ(bob.Send("POST", "/api/datasrc/connections", "{}").body, R"({"result":true,"data":[],"code":0})")
      << "bob signed up although his settings failed";

  std::map<std::string, std::string> names;
  auto supported = ann.Send("GET", "/api/datasrc/supported/cex");
  const json::Value listed = Body(supported);
  for (const auto& d : listed["data"]) {
    names[d["service"].get<std::string>()] = d["name"].get<std::string>();
  }
  EXPECT_EQ(names["venue_a"], "A from second");
  EXPECT_EQ(names["venue_b"], "B") << supported.status << " " << supported.body;
  ASSERT_EQ(ann.Send("POST", "/api/datasrc/connection/save",
                     R"({"label":"a","category":"cex","service":"venue_a","configuration":{"apiKey":"k"}})")
                .body,
            R"({"result":true,"data":null,"code":0})");
  auto row = db::MainDB().First<datasrc::Connection>("service = ?", {std::string("venue_a")});
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(datasrc::Manager()->Request(context::Background(), row->ID, {.Name = "getMarkets"}).Result);
  EXPECT_EQ(second->calls, 1);
  EXPECT_EQ(first->calls, 0);
}

// The slots belong to the Services they were filled under: filling them
// again under the same services adds nothing twice, and the next Services
// starts with none of them, so no registrar, mount or access check of an
// earlier server's packages runs in a later one.
TEST(StartUpSlotsTest, EachServicesHasItsOwnSlotsFilledOnce) {
  struct Filled {
    std::size_t registrars = 0, mounts = 0;
    bool access_check = false, plugin_system = false;
    bool operator==(const Filled&) const = default;
  };
  const auto filled = [] {
    return Filled{.registrars = datasrc::StartupHooks().register_builtins.size(),
                  .mounts = datasrc::DatasrcMounts().size(),
                  .access_check = static_cast<bool>(datasrc::CheckServiceAccess()),
                  .plugin_system = static_cast<bool>(datasrc::StartupHooks().make_plugin_system)};
  };
  const auto fill = [] {
    datasrc::builtin::ai::Install();
    datasrc::builtin::acp::Install();
    datasrc::plugin::Install();
  };
  // The AI services and the coding agent each add a registrar and a mount.
  const Filled full{.registrars = 2, .mounts = 2, .access_check = true, .plugin_system = true};
  {
    server::ProgramServices services;
    EXPECT_TRUE(filled() == Filled{});
    fill();
    EXPECT_TRUE(filled() == full);
    fill();
    EXPECT_TRUE(filled() == full) << "a second start under the same services";
  }
  server::ProgramServices next;
  EXPECT_TRUE(filled() == Filled{}) << "the next Services sees the last one's slots";
  fill();
  EXPECT_TRUE(filled() == full);
}

// Requests that wait for a limited source's tokens hold no thread: more of
// them than the server has workers wait at once while another request is
// answered, and each wait ends as soon as its client hangs up.
TEST(LimitWaitTest, WaitingRequestsHoldNoWorkerAndEndWhenTheirClientsHangUp) {
  auto script = std::make_shared<testedition::FakeExchangeScript>();
  script->record = false;
  script->markets_cache_seconds = 0;  // every command reaches the source
  server::RunHooks hooks;
  hooks.register_routes = [&](web::App&, web::RouteGroup&) {
    script->limits = std::make_shared<datasrc::ratelimit::CommandRateLimitEnforcer>(
        datasrc::Manager()->RateLimiter(), "limited",
        std::vector<datasrc::ratelimit::CommandRateLimit>{
            {.Command = "*", .Scope = {"connection_id"}, .RPS = 0.001, .Burst = 1}});
    ASSERT_FALSE(datasrc::RegisterProvider("limited", testedition::FakeExchangeFactory(script),
                                           testedition::FakeExchangeFields,
                                           {.Service = "limited", .Name = "Limited", .Category = "cex"}));
  };
  testsupport::RunningServer server(std::move(hooks));
  ASSERT_TRUE(server.WaitReady()) << "server did not start";
  RawClient ann(server.Port());
  ann.SignUpAndIn("ann@example.org", "annsmith", "Secret-123");
  ASSERT_EQ(ann.Send("POST", "/api/datasrc/connection/save", R"({"label":"l","category":"cex","service":"limited"})").body,
            R"({"result":true,"data":null,"code":0})");
  auto row = db::MainDB().First<datasrc::Connection>("service = ?", {std::string("limited")});
  ASSERT_TRUE(row.ok());
  const std::string id = std::to_string(row->ID);
  const std::string path = "/api/datasrc/connections/" + id + "/command";
  const std::string body = R"({"name":"getMarkets"})";

  // The bucket's one token goes to the first command.
  auto first = ann.Send("POST", path, body);
  ASSERT_EQ(first.status, 200) << first.body;
  auto bucket = datasrc::Manager()->RateLimiter()->Bucket(
      {.Service = "limited", .Scope = {"connection_id"}, .Identity = id, .Endpoint = "getMarkets"});
  ASSERT_NE(bucket, nullptr);
  EXPECT_NEAR(bucket->Tokens(), 0, 0.01);

  const auto crumb = json::Parse(ann.Send("GET", "/crumb").body);
  ASSERT_TRUE(crumb.ok());
  const std::string raw = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-CSRF-Token: " +
                          (*crumb)["data"]["crumb"].get<std::string>() + "\r\nCookie: " + ann.CookieHeader() +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
  // The tasks alive before the load, once the requests above have ended
  // theirs: a task still finishing would be counted here and missed below.
  std::size_t before = concurrency::LiveTasks();
  for (const auto settle = std::chrono::steady_clock::now() + 500ms; std::chrono::steady_clock::now() < settle;) {
    before = std::min(before, concurrency::LiveTasks());
    std::this_thread::sleep_for(5ms);
  }
  const int waiting = static_cast<int>(4 * std::thread::hardware_concurrency()) + 16;  // past the workers
  std::vector<std::unique_ptr<web::testing::SocketConn>> clients;
  for (int i = 0; i < waiting; ++i) {
    clients.push_back(std::make_unique<web::testing::SocketConn>(server.Port()));
    ASSERT_TRUE(clients.back()->Connected() && clients.back()->WriteRaw(raw)) << i;
  }
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (bucket->Tokens() > -waiting + 0.5 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_LE(bucket->Tokens(), -waiting + 0.5) << "not every request reached its wait";
  EXPECT_GE(concurrency::LiveTasks(), before + waiting) << "each waiting request is a parked task";
  // Every worker would be asleep if the waits held threads.
  auto other = ann.Send("GET", "/api/datasrc/supported/cex");
  EXPECT_EQ(other.status, 200) << other.body;

  // Every client hangs up: each parked request ends long before the
  // 1,000 s its tokens would take.
  clients.clear();
  const auto hung_up = std::chrono::steady_clock::now() + 30s;
  while (concurrency::LiveTasks() > before && std::chrono::steady_clock::now() < hung_up) std::this_thread::yield();
  EXPECT_LE(concurrency::LiveTasks(), before) << "waits outlived their clients";
  EXPECT_EQ(script->calls, 1) << "no waiting command reached the source";
}

INSTANTIATE_TEST_SUITE_P(Engines, ConnectionRoutesTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kPostgres ? "postgres" : "sqlite"; });

}  // namespace
