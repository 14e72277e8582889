// The outside MCP server routes on the running test edition, on SQLite and
// PostgreSQL, against npm's server-everything over stdio: an ordinary user
// reads but gets 403 on saving and restarting; an invalid list stores
// nothing; a saved list is ciphertext in the database's own client; a
// restart reconnects and an unknown name is 1018.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "appcore/registry.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/mcp_manage.hpp"
#include "apps/agents/served_agents.hpp"
#include "db/store.hpp"

namespace {

using json = nlohmann::json;

class McpRoutesServed : public agentstest::AgentsServedTest {
 protected:
  void SetUp() override {
    if (::access(MCP_EVERYTHING, R_OK) != 0) GTEST_SKIP() << "server-everything missing: run scripts/install-deps.sh";
    StartAgents("agents_mcp_routes");
  }
  json Call(testsupport::RawClient& who, const std::string& method, const std::string& path,
            const std::string& body = "") {
    auto r = who.Send(method, "/api/agents" + path, body);
    status_ = r.status;
    return json::parse(r.body, nullptr, false);
  }
  int status_ = 0;
};

TEST_P(McpRoutesServed, AdministratorsSaveAndRestartWhileEveryoneReads) {
  auto& ann = *user_;
  auto& root = *admin_;
  const json everything = {{"name", "everything"},
                           {"transport", "stdio"},
                           {"command", "node"},
                           {"args", {MCP_EVERYTHING, "stdio"}},
                           {"env", {{"EVERYTHING_TOKEN", "sekrit-value-42"}}},
                           {"enabled", true},
                           {"policy", "ask"}};
  EXPECT_TRUE(Call(ann, "GET", "/mcp/servers")["data"].is_null());
  EXPECT_EQ(Call(ann, "GET", "/mcp/servers/status")["data"], json::array());
  Call(ann, "PUT", "/mcp/servers", json::array({everything}).dump());
  EXPECT_EQ(status_, 403);
  Call(ann, "POST", "/mcp/servers/restart", R"({"name":"everything"})");
  EXPECT_EQ(status_, 403);

  // One invalid entry refuses the whole list.
  json bad = everything;
  bad["name"] = "broken";
  bad["transport"] = "ftp";
  json refused = Call(root, "PUT", "/mcp/servers", json::array({everything, bad}).dump());
  EXPECT_EQ(refused["code"], 1009) << refused;
  EXPECT_EQ(refused["data"], "Invalid MCP server config.");
  EXPECT_TRUE(Call(root, "GET", "/mcp/servers")["data"].is_null());
  Call(root, "PUT", "/mcp/servers", "[{");
  EXPECT_EQ(status_, 400);

  json saved = Call(root, "PUT", "/mcp/servers", json::array({everything}).dump());
  ASSERT_EQ(saved["result"], true) << saved;
  json listed = Call(root, "GET", "/mcp/servers")["data"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "everything");
  // The list shows the environment's names, not its values; saved back as
  // shown, the stored value stays (the server still starts below).
  EXPECT_EQ(listed[0]["env"], (json{{"EVERYTHING_TOKEN", "<redacted>"}}));
  ASSERT_EQ(Call(root, "PUT", "/mcp/servers", listed.dump())["result"], true);
  EXPECT_EQ(Call(root, "GET", "/mcp/servers")["data"], listed);
  auto stored = server_->QueryByClient(
      "SELECT value FROM settings WHERE key = 'brimel_agents.mcp.servers' AND value <> '' AND value <> '[]'");
  EXPECT_FALSE(stored.out.empty());
  EXPECT_EQ(stored.out.find("sekrit-value-42"), std::string::npos) << stored.out;
  EXPECT_EQ(stored.out.find("everything"), std::string::npos) << "the whole list is sealed";

  json restarted = Call(root, "POST", "/mcp/servers/restart", R"({"name":"everything"})");
  ASSERT_EQ(restarted["result"], true) << restarted;
  EXPECT_EQ(restarted["data"]["name"], "everything");
  EXPECT_GT(restarted["data"]["toolCount"].get<int>(), 0) << restarted;
  for (const char* name : {"nope", ""}) {
    json missing = Call(root, "POST", "/mcp/servers/restart", json{{"name", name}}.dump());
    EXPECT_EQ(missing["code"], 1018) << missing;
    EXPECT_EQ(missing["data"], "MCP server \"" + std::string(name) + "\" not found.");
  }
  json status = Call(root, "GET", "/mcp/servers/status")["data"];
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["name"], "everything");
  // Ann's list stays her own.
  EXPECT_TRUE(Call(ann, "GET", "/mcp/servers")["data"].is_null());
}

// The management tools' answers, as the model reads them.
TEST_P(McpRoutesServed, ManagementToolsAnswerAsATable) {
  auto app = std::dynamic_pointer_cast<agents::AgentsApp>(apps::Get()->Find("brimel_agents"));
  ASSERT_TRUE(app);
  auto tools = agents::McpManageTools(app->MCP());
  std::map<std::string, agentcore::ToolPtr> by_name;
  std::vector<std::string> names;
  for (auto& t : tools) {
    by_name[t->Name()] = t;
    names.push_back(t->Name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"mcp_servers_list", "mcp_server_add", "mcp_server_update",
                                             "mcp_server_remove", "mcp_server_restart"}));
  EXPECT_TRUE(by_name["mcp_servers_list"]->IsConcurrencySafe());
  EXPECT_FALSE(by_name["mcp_server_add"]->IsConcurrencySafe());
  auto run = [&](const std::string& tool, std::int64_t user, const std::string& args) {
    auto r = by_name[tool]->Execute(context::Background(),
                                    {.UserID = static_cast<std::uint64_t>(user), .Args = args});
    EXPECT_TRUE(r.ok());
    return std::make_pair(r->Text, r->IsError);
  };
  using P = std::pair<std::string, bool>;
  const std::string ev = MCP_EVERYTHING;
  struct Case {
    std::string tool;
    bool admin;
    std::string args;
    P want;
  };
  const std::vector<Case> cases = {
      {"mcp_servers_list", true, "", {"[]", false}},
      {"mcp_server_add", false, R"({"name":"docs","transport":"http","url":"http://127.0.0.1:9/mcp"})",
       {"Managing MCP servers requires an admin role.", true}},
      {"mcp_server_add", true, R"({"name":" docs ","transport":"http","url":"http://127.0.0.1:9/mcp?a=1&b=<2>",)"
                               R"("headers":{"Authorization":"Bearer tok-123"}})",
       {"Added MCP server \"docs\" (http, enabled=true). Its tools mount on the user's next run.", false}},
      {"mcp_server_add", true, R"({"name":"docs","transport":"http","url":"http://127.0.0.1:9/x"})",
       {"MCP server \"docs\" already exists — use mcp_server_update to change it.", true}},
      {"mcp_server_add", true, R"({"name":"x","transport":"http","enabled":"yes"})",
       {"\"enabled\" must be a boolean", true}},
      {"mcp_server_add", true, R"({"name":"x","transport":"stdio","command":"node","env":{"A":1}})",
       {"\"env\" must be an object with string values (key \"A\")", true}},
      {"mcp_server_add", true, R"({"name":"x","transport":"stdio"})", {"stdio transport requires command", true}},
      {"mcp_server_add", true, R"({"name":"x"})", {"arguments \"name\" and \"transport\" are required", true}},
      {"mcp_server_add", true, "[1]", {"invalid arguments: not a JSON object", true}},
      {"mcp_servers_list", true, "", {"LIST", false}},
      {"mcp_server_update", true, R"({"name":"docs","enabled":false})",
       {"Updated MCP server \"docs\". The change applies on the user's next run.", false}},
      {"mcp_server_update", true, R"({"name":"nope","enabled":false})", {"MCP server \"nope\" not found.", true}},
      {"mcp_server_update", true, R"({"enabled":false})", {"argument \"name\" is required", true}},
      {"mcp_server_remove", true, R"({"name":"nope"})", {"MCP server \"nope\" not found.", true}},
      {"mcp_server_add", true,
       R"({"name":"ev","transport":"stdio","command":"node","args":[")" + ev + R"(","stdio"]})",
       {"Added MCP server \"ev\" (stdio, enabled=true). Its tools mount on the user's next run.", false}},
      {"mcp_server_remove", true, R"({"name":"docs"})",
       {"Removed MCP server \"docs\". Its tools unmount on the user's next run.", false}},
      {"mcp_servers_list", false, "", {"[]", false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    auto got = run(c.tool, c.admin ? root_ : ann_, c.args);
    if (c.want.first == "LIST") {
      // Values redacted, keys kept, "<", ">" and "&" written as they are.
      EXPECT_NE(got.first.find(R"("url":"http://127.0.0.1:9/mcp?a=1&b=<2>")"), std::string::npos) << got.first;
      auto rows = json::parse(got.first, nullptr, false);
      ASSERT_TRUE(rows.is_array() && rows.size() == 1) << got.first;
      EXPECT_EQ(rows[0]["name"], "docs");
      EXPECT_EQ(rows[0]["headers"], (json{{"Authorization", "<redacted>"}}));
      EXPECT_EQ(rows[0]["env"], json::object());
      EXPECT_TRUE(rows[0].contains("state"));
      EXPECT_EQ(got.first.find("tok-123"), std::string::npos);
    } else {
      EXPECT_EQ(got.first, c.want.first);
    }
    EXPECT_EQ(got.second, c.want.second);
  }
  // No listing shows a header value.
  auto list = run("mcp_servers_list", root_, "");
  EXPECT_EQ(list.first.find("tok-123"), std::string::npos);
  auto restarted = run("mcp_server_restart", root_, R"({"name":"ev"})");
  EXPECT_FALSE(restarted.second) << restarted.first;
  EXPECT_TRUE(restarted.first.starts_with("Restarted MCP server \"ev\": state=")) << restarted.first;
  EXPECT_EQ(run("mcp_server_restart", root_, R"({"name":""})").first, "argument \"name\" is required");
}

INSTANTIATE_TEST_SUITE_P(Dialects, McpRoutesServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
