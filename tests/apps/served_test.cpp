// The app registry in the running server, as a new user meets it: the test
// edition's apps listed, enabled and disabled over HTTP with the browser
// socket told, the guard on an app's routes, the app log of a failed
// set-up, and the external API's view of a key owner's apps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "appcore/keys.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "edition/edition.hpp"
#include "events/bus.hpp"
#include "externalapi/manager.hpp"
#include "global/sign.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"
#include "web/ws_client.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testsupport::RawClient;
using testsupport::RawResponse;

json Body(const RawResponse& r) { return json::parse(r.body, nullptr, false); }

// Whether registration enables the app for a new account (the build's
// edition's default apps).
bool EnabledForNewAccounts(const json& app) {
  const auto defaults = edition::Current().DefaultApps;
  return std::find(defaults.begin(), defaults.end(), app.value("id", "")) != defaults.end();
}

std::vector<std::string> Names(const json& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.value("name", ""));
  return out;
}

class ServedApps : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.WaitReady());
    admin_.SignUpAndIn("admin@example.com", "admin", "Secret-pass-1");
    user_.SignUpAndIn("user@example.com", "someone", "Secret-pass-2");
  }

  std::unique_ptr<web::WsClient> Socket(RawClient& who) { return testsupport::BrowserSocket(server_.Port(), who); }

  // The next push with `event`, skipping others; null when none comes.
  static json NextPush(web::WsClient& sock, const std::string& event) {
    for (int i = 0; i < 20; ++i) {
      auto m = sock.Receive(5s);
      if (!m.ok()) return nullptr;
      auto at = m->data.find('{');
      if (at == std::string::npos) continue;
      json body = json::parse(m->data.substr(at), nullptr, false);
      if (body.is_object() && body.value("event", "") == event) return body;
    }
    return nullptr;
  }

  static std::uint64_t UserID(const std::string& email) {
    auto rows = db::MainDB().Query("SELECT id FROM users WHERE email = ?", {email});
    return rows.ok() && rows->rows.size() == 1 ? static_cast<std::uint64_t>(rows->rows[0][0].Int()) : 0;
  }

  // A signed GET on the external API with a key of `owner`.
  RawResponse Signed(const externalapi::APIKey& key, const std::string& path) {
    std::string ts = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
    std::string sig = global::SignHMAC(key.Secret, ts, "GET", path, "");
    return RawClient(server_.Port())
        .Send("GET", path, "", "application/json",
              "X-API-Key: " + key.Key + "\r\nX-Timestamp: " + ts + "\r\nX-Signature: " + sig + "\r\n");
  }

  testsupport::RunningServer server_{{.program = testedition::MakeProgram()}};
  RawClient admin_{server_.Port()};
  RawClient user_{server_.Port()};
};

TEST_F(ServedApps, ANewUserListsEnablesAndUsesAnApp) {
  auto list = Body(admin_.Send("GET", "/api/apps/list"));
  ASSERT_TRUE(list["result"].get<bool>()) << list;
  // Every app of the edition by lower-cased name; the failed one stays listed.
  EXPECT_EQ(Names(list["data"]),
            (std::vector<std::string>{"Agents", "Charts", "Chat", "Dashboard", "Data Pipes", "Example App",
                                      "Failing App", "Journal", "Market Proxy", "Notes", "Planner", "Plugin Repo",
                                      "Probe", "Scheduler UI", "Taxes", "Telegram Bot", "Trading", "Vault", "Welcome",
                                      "Whiteboard"}));
  for (const auto& a : list["data"]) {
    EXPECT_EQ(a["enabled"].get<bool>(), EnabledForNewAccounts(a)) << a;
    // Only the app whose set-up failed says so, with the logged sentence.
    if (a["name"] == "Failing App") {
      EXPECT_EQ(a.value("setupError", ""), "Failed to setup app 'Failing App'") << a;
    } else {
      EXPECT_FALSE(a.contains("setupError")) << a;
    }
    if (a["id"] == "brimel_welcome") {
      EXPECT_TRUE(a["cmdPalette"].is_null());
      EXPECT_EQ(a["appNav"], json::array());
    }
    if (a["id"] == "probe_app") EXPECT_EQ(a["apiPrefix"], "/probe/") << "the app's own text, untrimmed";
  }

  EXPECT_EQ(admin_.Send("GET", "/api/notes/").status, 404);
  auto sock = Socket(admin_);
  ASSERT_TRUE(sock);
  auto on = admin_.Send("POST", "/api/apps/enable", R"({"appId":"brimel_notes"})");
  EXPECT_EQ(on.body, R"({"result":true,"data":null,"code":0})");
  json push = NextPush(*sock, "app-enabled");
  ASSERT_TRUE(push.is_object());
  bool notes_on = false;
  for (const auto& a : push["data"]["apps"]) notes_on |= a["id"] == "brimel_notes" && a["enabled"] == true;
  EXPECT_TRUE(notes_on) << push;

  auto hello = admin_.Send("GET", "/api/notes/");
  EXPECT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body, R"({"result":true,"data":"Hello World!","code":0})");

  // Enabling twice keeps one enabled row; disabling closes the group again.
  EXPECT_EQ(Body(admin_.Send("POST", "/api/apps/enable", R"({"appId":"brimel_notes"})"))["result"], true);
  EXPECT_EQ(Body(admin_.Send("POST", "/api/apps/disable", R"({"appId":"brimel_notes"})"))["result"], true);
  EXPECT_TRUE(NextPush(*sock, "app-disabled").is_object());
  EXPECT_EQ(admin_.Send("GET", "/api/notes/").status, 404);

  // A new menu order and an app's own update reach the browser as the list.
  const std::uint64_t admin_id = UserID("admin@example.com");
  ASSERT_FALSE(conf::Instance(conf::kCoreAppID)
                   .SetStrings(admin_id, apps::kMenuAppsOrder.name, {"brimel_welcome", "probe_app"}));
  json reordered = NextPush(*sock, "apps-changed");
  ASSERT_TRUE(reordered.is_object());
  EXPECT_FALSE(reordered["data"].contains("appId"));
  EXPECT_EQ(Names(reordered["data"]["apps"]),
            (std::vector<std::string>{"Welcome", "Probe", "Agents", "Charts", "Chat", "Dashboard", "Data Pipes",
                                      "Example App", "Failing App", "Journal", "Market Proxy", "Notes", "Planner",
                                      "Plugin Repo", "Scheduler UI", "Taxes", "Telegram Bot", "Trading", "Vault", "Whiteboard"}));
  events::Default().Publish(events::AppUpdated{.AppID = "probe_app", .UserID = admin_id});
  json updated = NextPush(*sock, "apps-changed");
  ASSERT_TRUE(updated.is_object());
  EXPECT_EQ(updated["data"]["appId"], "probe_app");
  EXPECT_EQ(updated["data"]["apps"].size(), list["data"].size());
}

TEST_F(ServedApps, TheGuardAndTheActionRouteRefuseWhatTheyMust) {
  // A role without the app: enabling is refused and the group answers 403.
  auto refused = Body(user_.Send("POST", "/api/apps/enable", R"({"appId":"brimel_notes"})"));
  EXPECT_EQ(refused, json::parse(R"({"result":false,"data":"Your role does not have access to this app.","code":1028})"));
  EXPECT_EQ(user_.Send("GET", "/api/notes/").status, 403);
  // The list shows only what the role may use.
  EXPECT_EQ(Body(user_.Send("GET", "/api/apps/list"))["data"], json::array());

  // Disabling an app never enabled: the database's own text.
  EXPECT_EQ(Body(admin_.Send("POST", "/api/apps/disable", R"({"appId":"example_app"})")),
            json::parse(R"({"result":false,"data":"record not found","code":1000})"));
  EXPECT_EQ(admin_.Send("POST", "/api/apps/toggle", R"({"appId":"example_app"})").status, 400);
  // An administrator may use every app, but not one the program lacks: no row is written for it.
  EXPECT_EQ(Body(admin_.Send("POST", "/api/apps/enable", R"({"appId":"no_such_app"})")),
            json::parse(R"({"result":false,"data":"app not registered","code":1000})"));
  auto rows = db::MainDB().Query("SELECT COUNT(*) FROM app_states WHERE app_id = ?", {std::string("no_such_app")});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->rows[0][0].Int(), 0);

  // Signed out: 401 before anything else, for routed and unrouted paths.
  RawClient anonymous(server_.Port());
  anonymous.RefreshCrumb();
  for (const char* target : {"/api/notes/", "/api/notes/nothing-here", "//api/notes/"}) {
    EXPECT_EQ(anonymous.Send("GET", target).status, 401) << target;
  }
}

TEST_F(ServedApps, AFailedSetupIsInTheAppLogAndLaterMessagesArePushedLive) {
  auto logged = Body(admin_.Send("GET", "/api/applog/list"));
  ASSERT_TRUE(logged["result"].get<bool>()) << logged;
  bool found = false;
  for (const auto& m : logged["data"]) {
    found |= m["data"] == "Failed to setup app 'Failing App'" && m["level"] == "Error" && m["tags"] == "";
  }
  EXPECT_TRUE(found) << logged;
  // Only allow-all roles read the app log.
  EXPECT_EQ(user_.Send("GET", "/api/applog/list").status, 403);

  auto sock = Socket(admin_);
  ASSERT_TRUE(sock);
  ASSERT_TRUE(sock->Send("2;default;admin;_OnRoomJoin;0;0;"));
  auto joined = sock->Receive(5s);
  ASSERT_TRUE(joined.ok() && joined->data == "2;;;;;;") << (joined.ok() ? joined->data : joined.error().Text());
  ASSERT_EQ(Body(admin_.Send("POST", "/api/apps/enable", R"({"appId":"probe_app"})"))["result"], true);
  ASSERT_EQ(admin_.Send("POST", "/api/probe/log", R"({"note":"hi"})").status, 200);
  json push = NextPush(*sock, "app-log");
  ASSERT_TRUE(push.is_object());
  EXPECT_EQ(push["data"]["id"], 0);
  EXPECT_EQ(push["data"]["data"], R"({"note":"hi"})");
  EXPECT_EQ(push["data"]["tags"], "probe,test");
}

TEST_F(ServedApps, AKeyListsItsOwnersUsableAppsAndAppEndpointsFollowTheOwner) {
  const std::uint64_t admin_id = UserID("admin@example.com"), user_id = UserID("user@example.com");
  ASSERT_NE(admin_id, 0u);
  ASSERT_NE(user_id, 0u);
  auto& keys = externalapi::GetManager()->Keys();
  auto admin_key = keys.CreateAPIKey({.name = "a", .scopes = {"probe.read"}, .user_id = admin_id});
  auto user_key = keys.CreateAPIKey({.name = "u", .scopes = {"probe.read"}, .user_id = user_id});
  ASSERT_TRUE(admin_key.ok() && user_key.ok());

  // Nothing enabled but what registration enabled.
  auto none = Body(Signed(*admin_key, "/extapi/meta/v1/apps"));
  ASSERT_TRUE(none["result"].get<bool>()) << none;
  for (const auto& a : none["data"]) EXPECT_EQ(a["enabled"].get<bool>(), EnabledForNewAccounts(a)) << a;
  EXPECT_EQ(Body(Signed(*user_key, "/extapi/meta/v1/apps"))["data"], json::array()) << "a role with no app";

  // The app endpoint refuses an owner who has not enabled the app ...
  EXPECT_EQ(Body(Signed(*admin_key, "/extapi/probe/v1/hello")),
            json::parse(R"({"result":false,"data":"The app this endpoint belongs to is not available for this account","code":1009})"));
  // ... and serves one who has.
  ASSERT_EQ(Body(admin_.Send("POST", "/api/apps/enable", R"({"appId":"probe_app"})"))["result"], true);
  EXPECT_EQ(Body(Signed(*admin_key, "/extapi/probe/v1/hello"))["data"], "hello " + std::to_string(admin_id));
  EXPECT_EQ(Body(Signed(*user_key, "/extapi/probe/v1/hello"))["code"], 1009);

  auto listed = Body(Signed(*admin_key, "/extapi/meta/v1/apps"));
  ASSERT_EQ(listed["data"].size(), Body(admin_.Send("GET", "/api/apps/list"))["data"].size())
      << "every app the browser lists";
  EXPECT_EQ(listed["data"][0].size(), 7u) << "the external record's seven keys";
  bool probe_on = false;
  for (const auto& a : listed["data"]) probe_on |= a["id"] == "probe_app" && a["enabled"] == true;
  EXPECT_TRUE(probe_on) << listed;
}

}  // namespace
