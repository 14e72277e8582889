// The agents app on the running test edition, as a new user meets it: its
// settings rows in the main database, its store beside them (SQLite's file
// in write-ahead-log mode), and the settings route refusing the four
// administrator keys to an ordinary user while letting them write their own.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "db/db.hpp"
#include "db/store.hpp"
#include "apps/agents/served_agents.hpp"
#include "support/run_process.hpp"
#include "support/running_server.hpp"
#include "testedition/testedition.hpp"

namespace {

using json = nlohmann::json;

class AgentsServed : public agentstest::AgentsServedTest {
 protected:
  void SetUp() override { StartAgents("agents_settings"); }
  static json Write(testsupport::RawClient& who, const std::string& key, const json& value, const std::string& type,
                    const std::string& scope) {
    const json body = json::array(
        {{{"key", key}, {"value", value}, {"type", type}, {"appId", "brimel_agents"}, {"scope", scope}}});
    auto r = who.Send("POST", "/api/settings", body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  std::string Stored(const std::string& key, std::int64_t user) {
    auto rows = db::MainDB().Query("SELECT value FROM settings WHERE \"key\" = ? AND user_id = ?",
                                   {"brimel_agents." + key, user});
    return rows.ok() && !rows->empty() ? rows->rows[0][0].Text() : "<none>";
  }
};

TEST_P(AgentsServed, SettingsRowsExistAndTheFourAdminKeysRefuseUsers) {
  auto globals = server_->QueryByClient(
      "SELECT COUNT(*) FROM settings WHERE key LIKE 'brimel_agents.%' AND user_id = 0");
  // The app's own definitions and those of its plugin manager.
  EXPECT_EQ(globals.out, "28") << "one row per global definition";
  auto own = server_->QueryByClient("SELECT COUNT(*) FROM settings WHERE key LIKE 'brimel_agents.%' AND user_id = " +
                                    std::to_string(ann_));
  EXPECT_EQ(own.out, "27") << "the per-user rows of a user who enabled the app";

  struct Case {
    std::string key;
    json value;
    std::string type, scope;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"mcp.servers", "[]", "string", "user", true},
      {"acp.agents", R"({"x":{"command":"sh"}})", "string", "global", true},
      {"acp.allowNonAdmins", true, "bool", "global", true},
      {"remote.helperAutoInstall", false, "bool", "global", true},
      {"composer.model", "1:gpt", "string", "user", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::int64_t owner = c.scope == "user" ? ann_ : 0;
    const std::string before = Stored(c.key, owner);
    json r = Write(*user_, c.key, c.value, c.type, c.scope);
    EXPECT_EQ(r.value("result", !c.refused), !c.refused) << r.dump();
    if (c.refused) {
      EXPECT_EQ(r.value("code", 0), 1009);
      EXPECT_EQ(Stored(c.key, owner), before) << "nothing written";
    } else {
      EXPECT_EQ(Stored(c.key, owner), json(c.value).dump());
    }
  }
  // An administrator may write them; the MCP list is stored sealed.
  json ok = Write(*admin_, "remote.helperAutoInstall", false, "bool", "global");
  EXPECT_EQ(ok.value("result", false), true) << ok.dump();
  EXPECT_EQ(Stored("remote.helperAutoInstall", 0), "false");
  ok = Write(*admin_, "mcp.servers", R"([{"name":"x","headers":{"Authorization":"Bearer tok-123"}}])", "string",
             "user");
  EXPECT_EQ(ok.value("result", false), true) << ok.dump();
  auto sealed = db::MainDB().Query("SELECT value FROM settings WHERE \"key\" = 'brimel_agents.mcp.servers' AND "
                                   "value LIKE '%tok-123%'");
  ASSERT_TRUE(sealed.ok());
  EXPECT_TRUE(sealed->empty()) << "the bearer token is not stored in the clear";
}

TEST_P(AgentsServed, TheStoreIsOpenBesideTheServer) {
  if (GetParam() != db::Dialect::kSQLite) GTEST_SKIP() << "the file form is SQLite's";
  const std::string file = (server_->Dir() / "appdata" / "brimel_agents" / "agents.db").string();
  auto r = testsupport::RunProcess(
      {"/usr/bin/sqlite3", file,
       "pragma journal_mode; select name from sqlite_master where name in ('agent_sessions', "
       "'agent_session_events', 'agent_search_fts', 'agent_deferred_messages', 'agent_machines') order by name"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "wal\nagent_deferred_messages\nagent_machines\nagent_search_fts\nagent_session_events\nagent_sessions");
}

INSTANTIATE_TEST_SUITE_P(Dialects, AgentsServed, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
