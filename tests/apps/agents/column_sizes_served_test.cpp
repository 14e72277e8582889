// Text longer than the column that stores it, sent through the agents' and
// the AI chat's routes on the running test edition: the same code-1009
// refusal naming the field on SQLite (which would keep any length) and on
// PostgreSQL (whose VARCHAR columns refuse it), and nothing stored.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "apps/agents/served_agents.hpp"
#include "support/running_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class ColumnSizesServed : public agentstest::AgentsServedTest {
 protected:
  void SetUp() override { StartAgents("agents_columns"); }

  static json Call(testsupport::RawClient& who, const std::string& method, const std::string& path,
                   const json& body = nullptr) {
    auto r = who.Send(method, "/api" + path, body.is_null() ? "" : body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  static json TooLong(const std::string& field) {
    return {{"result", false}, {"data", {{{"field", field}, {"tag", "max"}}}}, {"code", 1009}};
  }
};

TEST_P(ColumnSizesServed, OverlongTextIsRefusedNamingTheFieldOnBothDatabases) {
  testsupport::RawClient& root = *admin_;
  testsupport::TempDir tmp;
  const std::string dir = fs::canonical(tmp.Path()).string();
  fs::create_directories(dir + "/other");

  // Fixtures the cases write into.
  json project = Call(root, "POST", "/agents/projects", {{"name", "p"}});
  ASSERT_EQ(project["result"], true) << project.dump();
  const std::string pid = project["data"]["ID"];
  json workspace = Call(root, "POST", "/agents/projects/" + pid + "/workspaces", {{"name", "w"}, {"path", dir}});
  ASSERT_EQ(workspace["result"], true) << workspace.dump();
  const std::string wid = workspace["data"]["ID"];
  json conversation = Call(root, "POST", "/aichat/conversations", {{"scope", "ai"}});
  ASSERT_EQ(conversation["result"], true) << conversation.dump();
  const std::string cid = conversation["data"]["id"];

  // One past each column's size; the sizes count characters, not bytes.
  const std::string name256(256, 'n');
  const std::string model129(129, 'm');
  struct Case {
    std::string name;
    std::string method, path;
    json body;
    std::string field;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"project name on create", "POST", "/agents/projects", {{"name", name256}}, "Name"},
      {"project name of 255 two-byte characters", "POST", "/agents/projects", {{"name", [] {
         std::string s;
         for (int i = 0; i < 255; ++i) s += "\xc3\xa9";
         return s;
       }()}}, ""},
      {"project name on update", "PUT", "/agents/projects/" + pid, {{"name", name256}}, "Name"},
      {"workspace name on create", "POST", "/agents/projects/" + pid + "/workspaces",
       {{"name", name256}, {"path", dir + "/other"}}, "Name"},
      {"workspace name on update", "PUT", "/agents/workspaces/" + wid, {{"name", name256}}, "Name"},
      {"task title", "POST", "/agents/sessions", {{"workspaceID", wid}, {"title", name256}}, "Title"},
      {"task model", "POST", "/agents/sessions", {{"workspaceID", wid}, {"model", model129}}, "Model"},
      {"chat scope", "POST", "/aichat/conversations", {{"scope", std::string(65, 's')}}, "Scope"},
      {"chat title on create", "POST", "/aichat/conversations", {{"scope", "ai"}, {"title", name256}}, "Title"},
      {"chat title on rename", "POST", "/aichat/conversations/" + cid + "/rename", {{"title", name256}}, "Title"},
      {"chat model", "POST", "/aichat/conversations/" + cid + "/provider", {{"model", model129}}, "Model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Call(root, c.method, c.path, c.body);
    if (c.field.empty()) {
      EXPECT_EQ(r["result"], true) << r.dump();
    } else {
      EXPECT_EQ(r, TooLong(c.field));
    }
  }

  // Nothing of the refused writes was kept.
  json projects = Call(root, "GET", "/agents/projects");
  ASSERT_EQ(projects["data"].size(), 2u) << projects.dump();
  for (const auto& p : projects["data"]) EXPECT_NE(p["Name"], name256);
  json workspaces = Call(root, "GET", "/agents/projects/" + pid + "/workspaces");
  ASSERT_EQ(workspaces["data"].size(), 1u) << workspaces.dump();
  EXPECT_EQ(workspaces["data"][0]["Name"], "w");
  json conversations = Call(root, "GET", "/aichat/conversations");
  ASSERT_EQ(conversations["data"].size(), 1u) << conversations.dump();
  EXPECT_EQ(conversations["data"][0]["title"], conversation["data"]["title"]);
  EXPECT_EQ(Call(root, "GET", "/agents/sessions")["data"].size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, ColumnSizesServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
