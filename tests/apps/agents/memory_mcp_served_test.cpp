// The memory's MCP tools on the running test edition's endpoint, as MCP
// clients of another implementation meet them with bearer keys made
// through the key routes, on both databases: the npm MCP inspector lists
// the eighteen with schemas derived from their records, and the npm SDK
// client meets their answers to bad and missing input, masked git tokens
// and a key without the writing scope.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "apps/agents/served_agents.hpp"
#include "db/store.hpp"
#include "support/run_process.hpp"
#include "types/types.hpp"
#include "user/twofa.hpp"

namespace {

using json = nlohmann::json;

const std::vector<std::string> kTools = {
    "agentmem_cards",          "agentmem_get_article",   "agentmem_search",
    "agentmem_resolve",        "agentmem_create_article", "agentmem_update_article",
    "agentmem_delete_article", "agentmem_flag_stale",     "agentmem_get_tree",
    "agentmem_index",          "agentmem_coverage_report", "agentmem_get_resource_knowledge",
    "agentmem_create_project", "agentmem_list_projects",  "agentmem_update_project",
    "agentmem_delete_project", "agentmem_export",         "agentmem_import"};

bool EndsWithTool(const std::string& name, const std::string& base) {
  return name.size() >= base.size() && name.compare(name.size() - base.size(), base.size(), base) == 0 &&
         (name.size() == base.size() || name[name.size() - base.size() - 1] == '_');
}

class MemoryMcpServed : public agentstest::AgentsServedTest {
 protected:
  void SetUp() override {
    StartAgents("agents_memory_mcp");
    if (IsSkipped() || HasFatalFailure()) return;
    totp_ = EnableTotp(root_);
  }

  static std::string EnableTotp(std::uint64_t uid) {
    auto key = user::GenerateSecret("Terminal", "root");
    EXPECT_TRUE(key.ok());
    auto sealed = user::SealSecret(uid, key->secret);
    EXPECT_TRUE(sealed.ok());
    auto u = db::MainDB().First<types::User>("id = ?", {uid});
    EXPECT_TRUE(u.ok());
    u->TotpSecret = *sealed;
    u->TotpEnabled = true;
    EXPECT_FALSE(db::MainDB().Save(*u));
    return key->secret;
  }

  // A key made with the key routes, as the settings page makes one.
  std::string Key(std::vector<std::string> scopes) {
    const std::string code = testsupport::RunProcess({"/usr/bin/oathtool", "--totp", "-b", totp_}).out;
    const json body = {{"name", "mem-" + std::to_string(keys_++)}, {"scopes", std::move(scopes)},
                       {"enabled", true}, {"code", code}};
    auto r = admin_->Send("POST", "/api/mcp/keys/save", body.dump());
    const json reply = json::parse(r.body, nullptr, false);
    EXPECT_EQ(reply.value("code", -1), 0) << r.status << " " << r.body;
    if (!reply.contains("data") || !reply["data"].contains("key")) return "";
    return reply["data"]["key"];
  }

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server_->Port()); }

  json Inspect(const std::string& token, std::vector<std::string> args) {
    const std::string dir = std::filesystem::path(MCP_INSPECTOR_INDEX).parent_path().string();
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\" 2>&1", dir, "/usr/bin/node",
                                     MCP_INSPECTOR_INDEX, Base() + "/mcp", "--transport", "http", "--header",
                                     "Authorization: Bearer " + token};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testsupport::RunProcess(argv);
    const auto begin = r.out.find('{');
    if (begin == std::string::npos) return {{"failed", r.out}, {"status", r.status}};
    return json::parse(r.out.substr(begin), nullptr, false);
  }

  // The SDK client's answers, one per call.
  std::vector<json> Sdk(const json& calls) {
    const std::string modules = std::string(TERMINAL_SOURCE_DIR) + "/deps/node-mcp/node_modules";
    EXPECT_TRUE(std::filesystem::exists(modules + "/@modelcontextprotocol/sdk")) << modules;
    auto r = testsupport::RunProcess(
        {"/usr/bin/env", "MCP_BASE=" + Base(), "MCP_MODULES=" + modules, "/usr/bin/timeout", "-k", "5", "90",
         "/usr/bin/node", TERMINAL_SOURCE_DIR "/tests/apps/agents/exchange/mcp_sdk_client.cjs", calls.dump()});
    std::vector<json> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("tool")) out.push_back(std::move(j));
    }
    EXPECT_EQ(out.size(), calls.size()) << r.out;
    out.resize(calls.size(), json{{"text", ""}, {"isError", true}});
    return out;
  }

  std::string totp_;
  int keys_ = 0;
};

TEST_P(MemoryMcpServed, TheInspectorListsTheEighteenToolsWithDerivedSchemas) {
  const json listed = Inspect(Key({"agentmem.*"}), {"--method", "tools/list"});
  ASSERT_TRUE(listed.contains("tools")) << listed;
  std::map<std::string, json> by_base;
  for (const auto& t : listed["tools"])
    for (const auto& base : kTools)
      if (EndsWithTool(t["name"], base)) by_base[base] = t;
  ASSERT_EQ(by_base.size(), kTools.size()) << listed;
  for (const auto& base : kTools) {
    SCOPED_TRACE(base);
    EXPECT_EQ(by_base[base]["inputSchema"]["type"], "object");
    EXPECT_FALSE(by_base[base]["description"].get<std::string>().empty());
  }
  // Field descriptions come from the records.
  const json& update = by_base["agentmem_update_article"]["inputSchema"];
  EXPECT_EQ(update["properties"]["slug"]["description"], "current slug of the article to update") << update;
  EXPECT_EQ(update["required"], json::array({"slug"})) << update;
  const json& project = by_base["agentmem_create_project"]["inputSchema"];
  EXPECT_EQ(project["properties"]["token"]["description"], "optional git auth token (encrypted at rest)") << project;
  EXPECT_TRUE(project["properties"].contains("refs")) << project;
  // The card tool takes the agent core's own input.
  EXPECT_FALSE(by_base["agentmem_cards"]["inputSchema"]["properties"].empty()) << by_base["agentmem_cards"];
}

TEST_P(MemoryMcpServed, ToolEdgeCasesAndScopes) {
  const std::string all = Key({"agentmem.*"});
  const std::string reader = Key({"agentmem.read"});
  const std::string token = "ghp_secret_walk_token_1234567890";
  const json calls = json::array({
      {{"key", all}, {"tool", "agentmem_get_article"}, {"args", {{"slug", "x"}}}},
      {{"key", all}, {"tool", "agentmem_delete_article"}, {"args", {{"slug", "x"}}}},
      {{"key", all},
       {"tool", "agentmem_create_project"},
       {"args", {{"key", "walk"}, {"label", "Walk"}, {"cloneUrl", "https://example.org/walk.git"}, {"refs", json::array()}}}},
      {{"key", all},
       {"tool", "agentmem_create_project"},
       {"args",
        {{"key", "walk"}, {"label", "Walk"}, {"cloneUrl", "https://example.org/walk.git"}, {"token", token},
         {"refs", {"main"}}}}},
      {{"key", all}, {"tool", "agentmem_list_projects"}},
      {{"key", all}, {"tool", "agentmem_import"}, {"args", {{"inDir", "   "}}}},
      {{"key", all}, {"tool", "agentmem_export"}, {"args", {{"outDir", "../outside"}}}},
      {{"key", reader},
       {"tool", "agentmem_create_article"},
       {"args", {{"title", "Nope"}, {"slug", "nope"}, {"content", "x"}}}},
      {{"key", all},
       {"tool", "agentmem_create_article"},
       {"args", {{"title", "Walk notes"}, {"slug", "walk-notes"}, {"content", "Notes.\n"}, {"coverage", {"src/walk/**"}}}}},
      {{"key", reader}, {"tool", "agentmem_get_article"}, {"args", {{"slug", "walk-notes"}}}},
      {{"key", reader}, {"tool", "agentmem_resolve"}, {"args", {{"paths", {"src/walk/a.cpp"}}}}},
  });
  const std::vector<json> got = Sdk(calls);
  auto text = [&](std::size_t i) { return got[i]["text"].get<std::string>(); };

  // The reading tool and the deleting one word a missing article apart.
  EXPECT_TRUE(got[0]["isError"]) << got[0];
  EXPECT_EQ(text(0), "article not found: x");
  EXPECT_TRUE(got[1]["isError"]) << got[1];
  EXPECT_EQ(text(1), "Article not found: x");
  EXPECT_TRUE(got[2]["isError"]) << got[2];
  EXPECT_NE(text(2).find("At least one ref is required"), std::string::npos) << got[2];
  EXPECT_FALSE(got[3]["isError"]) << got[3];
  // The token never comes back, not even to the key that set it.
  for (std::size_t i : {3u, 4u}) EXPECT_EQ(text(i).find(token), std::string::npos) << got[i];
  EXPECT_FALSE(got[4]["isError"]) << got[4];
  EXPECT_NE(text(4).find("\"walk\""), std::string::npos) << got[4];
  EXPECT_TRUE(got[5]["isError"]) << got[5];
  EXPECT_EQ(text(5), "inDir is required");
  EXPECT_TRUE(got[6]["isError"]) << got[6];
  EXPECT_EQ(text(6).find("outside"), std::string::npos) << "no file named: " << got[6];
  // A key without the writing scope is refused before the tool runs.
  EXPECT_TRUE(got[7]["isError"]) << got[7];
  EXPECT_NE(text(7).find("Insufficient permissions for tool: "), std::string::npos) << got[7];
  EXPECT_FALSE(got[8]["isError"]) << got[8];
  EXPECT_FALSE(got[9]["isError"]) << got[9];
  EXPECT_NE(text(9).find("Notes."), std::string::npos) << got[9];
  EXPECT_FALSE(got[10]["isError"]) << got[10];
  EXPECT_NE(text(10).find("walk-notes"), std::string::npos) << got[10];
  // The refused article was never written.
  EXPECT_EQ(text(7).find("nope"), std::string::npos);
  const std::vector<json> after = Sdk(json::array({{{"key", reader}, {"tool", "agentmem_get_article"}, {"args", {{"slug", "nope"}}}}}));
  EXPECT_EQ(after[0]["text"], "article not found: nope") << after[0];
}

INSTANTIATE_TEST_SUITE_P(Dialects, MemoryMcpServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
