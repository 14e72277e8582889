// The script routes of an app on a running server (SQLite), over HTTP as a
// browser meets them: two users, each seeing and changing only their own
// scripts, and a stored script run by the server within its time limit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "db/store.hpp"
#include "support/running_server.hpp"
#include "testedition/scripts_app.hpp"
#include "testedition/testedition.hpp"

namespace {

using nlohmann::json;
using testsupport::RawClient;

json Body(const testsupport::RawResponse& r) { return json::parse(r.body, nullptr, false); }

class ScriptRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.WaitReady());
    admin_.SignUpAndIn("admin@example.com", "admin", "Secret-pass-1");
    user_.SignUpAndIn("user@example.com", "someone", "Secret-pass-2");
    admin_id_ = Column("id", "admin@example.com");
    user_id_ = Column("id", "user@example.com");
    // The member's role is granted the app; both switch it on.
    auto granted = admin_.Send("POST", "/api/roles/apps/set",
                               json{{"roleId", Column("role_id", "user@example.com")}, {"appIds", {"scripts_app"}}}.dump());
    ASSERT_EQ(Body(granted)["result"], true) << granted.body;
    for (RawClient* who : {&admin_, &user_}) {
      auto on = who->Send("POST", "/api/apps/enable", R"({"appId":"scripts_app"})");
      ASSERT_EQ(on.body, R"({"result":true,"data":null,"code":0})");
    }
  }

  static std::uint64_t Column(const std::string& column, const std::string& email) {
    auto rows = db::MainDB().Query("SELECT " + column + " FROM users WHERE email = ?", {email});
    return rows.ok() && rows->rows.size() == 1 ? static_cast<std::uint64_t>(rows->rows[0][0].Int()) : 0;
  }

  json Post(RawClient& who, const std::string& route, const json& body) {
    auto res = who.Send("POST", "/api/userscripts" + route, body.dump());
    EXPECT_EQ(res.status, 200) << route << ": " << res.body;
    return Body(res);
  }

  static json Script(const std::string& name, const std::string& body) {
    return {{"appId", "any"},   {"category", "demo"}, {"userId", 1},       {"name", name},
            {"language", "Javascript (v8)"}, {"body", body},  {"enabled", true}, {"description", "about " + name}};
  }

  testsupport::RunningServer server_{{.program = testedition::WithScriptsApp(testedition::MakeProgram())}};
  RawClient admin_{server_.Port()};
  RawClient user_{server_.Port()};
  std::uint64_t admin_id_ = 0, user_id_ = 0;
};

TEST_F(ScriptRoutes, AUserKeepsListsRunsAndChangesOwnScripts) {
  json made = Post(admin_, "/scripts/create", Script("b-answer", "[typeof userId, 40 + 2]"));
  ASSERT_EQ(made["result"], true) << made;
  const std::uint64_t id = made["data"]["id"].get<std::uint64_t>();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(made["data"]["appId"], "scripts_app") << "the server sets the app";
  EXPECT_EQ(made["data"]["userId"], admin_id_) << "and the signed-in user";
  ASSERT_EQ(Post(admin_, "/scripts/create", Script("a-loop", "for (;;) {}"))["result"], true);
  json other = Script("c-other", "1");
  other["category"] = "other";
  ASSERT_EQ(Post(admin_, "/scripts/create", other)["result"], true);

  json all = Post(admin_, "/scripts/list", json::object());
  ASSERT_EQ(all["result"], true) << all;
  std::vector<std::string> names;
  for (const auto& s : all["data"]) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a-loop", "b-answer", "c-other"}));
  EXPECT_EQ(Post(admin_, "/scripts/list", {{"category", "other"}})["data"].size(), 1u);

  // Run on the server: V8 is the preferred engine, the user ID a BigInt.
  EXPECT_EQ(Post(admin_, "/run", {{"id", id}}), json::parse(R"({"result":true,"data":["bigint",42],"code":0})"));
  json looped = Post(admin_, "/run", {{"id", all["data"][0]["id"]}});
  EXPECT_EQ(looped, json::parse(R"({"result":false,"data":"script exceeded its 2s execution deadline","code":1000})"));
  // The engine is free again at once.
  EXPECT_EQ(Post(admin_, "/run", {{"id", id}})["data"], json::parse(R"(["bigint",42])"));

  // Update writes name, description, category, language and body only.
  json change = Script("b-renamed", "'changed'");
  change["id"] = id;
  change["description"] = "";
  change["enabled"] = false;
  json updated = Post(admin_, "/scripts/update", change);
  ASSERT_EQ(updated["result"], true) << updated;
  json got = Post(admin_, "/scripts/get", {{"id", id}});
  EXPECT_EQ(got["data"]["name"], "b-renamed");
  EXPECT_EQ(got["data"]["description"], "");
  EXPECT_EQ(got["data"]["body"], "'changed'");
  EXPECT_EQ(got["data"]["enabled"], true);

  EXPECT_EQ(Post(admin_, "/scripts/delete", {{"id", id}}), json::parse(R"({"result":true,"data":null,"code":0})"));
  EXPECT_EQ(Post(admin_, "/scripts/delete", {{"id", id}}),
            json::parse(R"({"result":false,"data":"Script not found","code":1018})"));
  EXPECT_EQ(Post(admin_, "/scripts/get", {{"id", id}}), json::parse(R"({"result":false,"data":"","code":1018})"));
}

TEST_F(ScriptRoutes, AnotherUsersScriptIsNotFound) {
  json made = Post(admin_, "/scripts/create", Script("mine", "1"));
  ASSERT_EQ(made["result"], true) << made;
  const auto id = made["data"]["id"];
  const json not_found = json::parse(R"({"result":false,"data":"","code":1018})");

  EXPECT_EQ(Post(user_, "/scripts/delete", {{"id", id}}),
            json::parse(R"({"result":false,"data":"Script not found","code":1018})"));
  EXPECT_EQ(Post(user_, "/scripts/get", {{"id", id}}), not_found);
  json change = Script("taken", "2");
  change["id"] = id;
  EXPECT_EQ(Post(user_, "/scripts/update", change), not_found);
  EXPECT_EQ(Post(user_, "/scripts/list", json::object())["data"], json::array());
  json run = Post(user_, "/run", {{"id", id}});
  EXPECT_EQ(run["data"], "script not found: record not found");

  // The owner's script is untouched.
  json got = Post(admin_, "/scripts/get", {{"id", id}});
  EXPECT_EQ(got["data"]["name"], "mine");
}

TEST_F(ScriptRoutes, BodiesAreReadAndValidatedFirst) {
  struct Case {
    std::string route;
    std::string body;
    std::string want;  // the whole reply
  };
  const std::vector<Case> cases = {
      {"/scripts/create", R"x({"category":"demo","userId":1,"language":"Javascript (v8)"})x",
       R"({"result":false,"data":[{"field":"AppID","tag":"required"},{"field":"Name","tag":"required"}],"code":1009})"},
      {"/scripts/update", R"x({"appId":"a","category":"demo","name":"n","language":"Javascript (v8)","userId":0})x",
       R"({"result":false,"data":[{"field":"UserID","tag":"required"}],"code":1009})"},
      {"/scripts/get", R"({"id":0})", R"({"result":false,"data":[{"field":"ID","tag":"required"}],"code":1009})"},
      {"/scripts/delete", R"({})", R"({"result":false,"data":[{"field":"ID","tag":"required"}],"code":1009})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto res = admin_.Send("POST", "/api/userscripts" + c.route, c.body);
    EXPECT_EQ(Body(res), json::parse(c.want)) << res.body;
  }
  EXPECT_EQ(admin_.Send("POST", "/api/userscripts/scripts/create", "{not json").status, 400);
}

}  // namespace
