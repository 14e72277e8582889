// GET /tools on the running test edition, on SQLite and PostgreSQL, for a
// new user: every tool with its own default, the exchange tools of the
// program's MCP server as app tools ("auto" for reads, "ask" for trades),
// and then the user's pins, group policies and switched-off tools.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/agents/served_agents.hpp"
#include "apps/agents/settings.hpp"
#include "conf/config.hpp"

namespace {

using json = nlohmann::json;

class ToolsServed : public agentstest::AgentsServedTest {
 protected:
  void SetUp() override { StartAgents("agents_tools"); }
  json Catalogue() {
    auto r = user_->Send("GET", "/api/agents/tools");
    EXPECT_EQ(r.status, 200) << r.body;
    json j = json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("result", false), true) << r.body;
    return j["data"];
  }
  static json Row(const json& cat, const std::string& name) {
    for (const auto& t : cat["tools"])
      if (t["name"] == name) return t;
    return nullptr;
  }
};

TEST_P(ToolsServed, TheCatalogueShowsDefaultsThenTheUsersPolicies) {
  json cat = Catalogue();
  EXPECT_FALSE(cat.contains("groupPolicies"));
  ASSERT_TRUE(cat["tools"].is_array());
  ASSERT_FALSE(Row(cat, "read").is_null()) << cat.dump().substr(0, 500);
  for (const auto& t : cat["tools"]) {
    EXPECT_FALSE(t.contains("pinned")) << t;
    EXPECT_FALSE(t.contains("disabled")) << t;
  }
  // The exchange tools arrive as app tools acting for the user.
  int reads = 0, trades = 0;
  for (const auto& t : cat["tools"]) {
    if (t["source"] != "app") continue;
    const std::string name = t["name"];
    if (name.ends_with("exchange_connections") || name.ends_with("exchange_orders")) {
      EXPECT_EQ(t["policy"], "auto") << name;
      ++reads;
    }
    if (name.ends_with("exchange_place_order") || name.ends_with("exchange_cancel_orders")) {
      EXPECT_EQ(t["policy"], "ask") << name;
      ++trades;
    }
  }
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(trades, 2);
  const std::string ask_default = Row(cat, "write")["policy"];

  conf::Config& cfg = conf::Instance(std::string(agents::kAppID));
  const auto uid = static_cast<std::uint64_t>(ann_);
  ASSERT_FALSE(cfg.Set(uid, agents::kToolsPolicies, {"read=deny", "no-equals", "glob=sometimes"}));
  ASSERT_FALSE(cfg.Set(uid, agents::kToolsGroupPolicies, {"builtin=auto"}));
  ASSERT_FALSE(cfg.Set(uid, agents::kToolsDisabled, {"grep"}));
  cat = Catalogue();
  EXPECT_EQ(cat["groupPolicies"], (json{{"builtin", "auto"}}));
  EXPECT_EQ(Row(cat, "read")["policy"], "deny");
  EXPECT_EQ(Row(cat, "read")["pinned"], true);
  EXPECT_EQ(Row(cat, "glob")["policy"], "auto");
  EXPECT_FALSE(Row(cat, "glob").contains("pinned"));
  EXPECT_EQ(Row(cat, "write")["source"], "builtin");
  EXPECT_EQ(Row(cat, "write")["policy"], "auto") << "the group's auto over a default of " << ask_default;
  EXPECT_EQ(Row(cat, "grep")["disabled"], true);
  // A workspace that is not on a machine (here: unknown) leaves the rows.
  auto r_ws = user_->Send("GET", "/api/agents/tools?workspaceID=unknown-workspace");
  json with_ws = json::parse(r_ws.body, nullptr, false)["data"];
  EXPECT_EQ(Row(with_ws, "read"), Row(cat, "read"));
  EXPECT_EQ(with_ws["tools"].size(), cat["tools"].size());
  // The admin's catalogue is untouched by Ann's settings.
  auto r = admin_->Send("GET", "/api/agents/tools");
  json theirs = json::parse(r.body, nullptr, false)["data"];
  EXPECT_FALSE(theirs.contains("groupPolicies"));
  EXPECT_FALSE(Row(theirs, "read").contains("pinned"));
}

INSTANTIATE_TEST_SUITE_P(Dialects, ToolsServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return info.param == db::Dialect::kSQLite ? "SQLite" : "Postgres"; });

}  // namespace
