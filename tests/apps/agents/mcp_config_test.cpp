// Users' outside MCP server entries: the checks of one entry, the policy of
// a remote tool, the environment a local server gets, tool names, and the
// sealed per-user list with the stdio filter by the user's stored role.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accessctl/access_fixture.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/mcp/config.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "events/bus.hpp"
#include "global/logging.hpp"

namespace {

using agents::mcp::ServerConfig;
namespace mcp = agents::mcp;

ServerConfig HTTPEntry(std::string name) {
  return ServerConfig{.Name = std::move(name), .Transport = "http", .URL = "https://mcp.example/api",
                      .Headers = {{"Authorization", "Bearer header-secret-1"}}, .Enabled = true};
}

ServerConfig StdioEntry(std::string name) {
  return ServerConfig{.Name = std::move(name), .Transport = "stdio", .Command = "npx",
                      .Args = {"-y", "server-everything"}, .Env = {{"API_TOKEN", "env-secret-2"}},
                      .Dir = "/srv/mcp", .Enabled = true, .Policy = "Deny",
                      .ToolPolicies = {{"echo", "auto"}}, .DisabledTools = {"get-env"}};
}

TEST(MCPServerConfig, ValidateNamesTheFirstFailure) {
  struct Case {
    std::string label;
    ServerConfig entry;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"http", HTTPEntry("a"), ""},
           {"http without url", ServerConfig{.Name = "a", .Transport = "http"}, ""},
           {"stdio", StdioEntry("a"), ""},
           {"blank name", ServerConfig{.Name = " \t", .Transport = "http"}, "server name is required"},
           {"blank name first", ServerConfig{.Name = "", .Transport = "ftp"}, "server name is required"},
           {"upper transport", ServerConfig{.Name = "a", .Transport = "HTTP"}, "transport must be stdio or http"},
           {"padded transport", ServerConfig{.Name = "a", .Transport = " stdio", .Command = "x"},
            "transport must be stdio or http"},
           {"stdio blank command", ServerConfig{.Name = "a", .Transport = "stdio", .Command = "  "},
            "stdio transport requires command"},
           {"policy Deny", ServerConfig{.Name = "a", .Transport = "http", .Policy = "Deny"}, ""},
           {"policy never", ServerConfig{.Name = "a", .Transport = "http", .Policy = "never"},
            "policy must be auto, ask, or deny"},
           {"empty tool policy", ServerConfig{.Name = "a", .Transport = "http", .ToolPolicies = {{"x", ""}}},
            "tool policy for \"x\" must be auto, ask, or deny"},
           {"tool policy ASK", ServerConfig{.Name = "a", .Transport = "http", .ToolPolicies = {{"x", "ASK"}}}, ""},
       }) {
    SCOPED_TRACE(c.label);
    global::Error err = c.entry.Validate();
    EXPECT_EQ(err ? err.Text() : std::string(), c.want);
  }
}

TEST(MCPServerConfig, PolicyOfARemoteTool) {
  const ServerConfig pinned{.Policy = "deny", .ToolPolicies = {{"search", "AUTO"}, {"odd", "sometimes"}}};
  EXPECT_EQ(pinned.PolicyFor("search"), "auto");
  EXPECT_EQ(pinned.PolicyFor("other"), "deny");
  EXPECT_EQ(pinned.PolicyFor("odd"), "deny") << "an invalid pin falls back to the server's policy";
  EXPECT_EQ(ServerConfig{}.PolicyFor("search"), "ask");
  EXPECT_EQ(ServerConfig{.Policy = "Auto"}.PolicyFor("x"), "auto");
  EXPECT_EQ(ServerConfig{.Policy = "bogus"}.PolicyFor("x"), "ask");
  const ServerConfig pinned_deny{.ToolPolicies = {{"x", "Deny"}}};
  EXPECT_EQ(pinned_deny.PolicyFor("x"), "deny");
}

TEST(MCPServerConfig, ScrubbedEnvironmentAndSafeToolNames) {
  const std::vector<std::string> parent = {
      "PATH=/usr/bin", "GITHUB_TOKEN=t1", "AWS_SECRET_ACCESS_KEY=t2", "HOME=/home/u", "DB_PASSWORD=t3",
      "Api_Key=t4",    "KVT_TERMINAL_ADDRESS=:8080", "kvt_lower=kept", "NOEQUALS", "LANG=C.UTF-8=x"};
  EXPECT_EQ(mcp::ScrubEnv(parent, {{"API_TOKEN", "given"}, {"HOME", "/srv"}}),
            (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "kvt_lower=kept", "LANG=C.UTF-8=x",
                                      "API_TOKEN=given", "HOME=/srv"}));
  EXPECT_TRUE(mcp::ScrubEnv({}, {}).empty());

  struct Case {
    std::string in;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"read_file-2", "read_file-2"},
                                         {"a.b c\xc3\xa9", "a_b_c_"},
                                         {"\xe6\x97\xa5\xe6\x9c\xac", "__"},
                                         {"x\xf0\x9f\x98\x80y", "x_y"},
                                         {"bad\xffz", "bad_z"},
                                         {"", ""}}) {
    SCOPED_TRACE(c.in);
    const std::string got = mcp::SanitizeToolName(c.in);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.in.size());
  }
}

TEST(MCPServerConfig, StoredTextRoundTripsAndLeavesEmptyFieldsOut) {
  const std::vector<ServerConfig> list = {StdioEntry("local"), HTTPEntry("remote"),
                                          ServerConfig{.Name = "bare", .Transport = "http"}};
  auto back = mcp::ParseServerConfigs(mcp::EncodeServerConfigs(list));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, list);
  EXPECT_EQ(mcp::EncodeServerConfigs({list[2]}), R"([{"enabled":false,"name":"bare","transport":"http"}])");
  for (const std::string bad : {R"({"name":"a"})", R"([{"name":1}])", R"([{"args":"x"}])", R"([{"env":{"A":1}}])",
                                R"([{"enabled":"yes"}])", R"([7])", "[{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(mcp::ParseServerConfigs(bad).ok());
  }
}

TEST(MCPServerConfig, ShownListsRedactCredentialsAndASaveBackKeepsTheStoredOnes) {
  ServerConfig local{.Name = "local", .Transport = "stdio", .Command = "node",
                     .Env = {{"API_TOKEN", "tok-1"}, {"MODE", "fast"}}};
  ServerConfig remote{.Name = "remote", .Transport = "http", .URL = "https://mcp.example.com",
                      .Headers = {{"Authorization", "Bearer abc"}}};
  const std::vector<ServerConfig> stored = {local, remote};
  const auto shown = mcp::RedactSecrets(stored);
  EXPECT_EQ(shown[0].Env, (std::map<std::string, std::string>{{"API_TOKEN", "<redacted>"}, {"MODE", "<redacted>"}}));
  EXPECT_EQ(shown[1].Headers, (std::map<std::string, std::string>{{"Authorization", "<redacted>"}}));
  EXPECT_EQ(shown[0].Command, "node");

  // Sent back as shown: every value is the stored one again.
  EXPECT_EQ(mcp::RestoreRedacted(shown, stored), stored);
  // A changed value is taken; a placeholder under a new key, of a renamed
  // server or with nothing stored is dropped, never stored as the text.
  auto edited = shown;
  edited[0].Env["MODE"] = "slow";
  edited[0].Env["NEW_KEY"] = "<redacted>";
  edited[1].Name = "renamed";
  const auto saved = mcp::RestoreRedacted(edited, stored);
  EXPECT_EQ(saved[0].Env, (std::map<std::string, std::string>{{"API_TOKEN", "tok-1"}, {"MODE", "slow"}}));
  EXPECT_TRUE(saved[1].Headers.empty());
  EXPECT_EQ(mcp::RestoreRedacted(shown, {})[0].Env, (std::map<std::string, std::string>{}));
}

// The per-user list in the settings store of a main database on each
// engine, with the roles from the users table.
class MCPUserConfigsTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    conftest::UseSecret("mcp-config-test");
    conf::Init();
    conf::SetupSettings();
    admin_ = AddUser("root", admin_role_);
    user_ = AddUser("ann", user_role_);
    agents::DeclareSettings();
  }
  void TearDown() override {
    settings_.Reset();
    bus_.Reset();
    AccessDBTest::TearDown();
  }
  conf::Config& Cfg() { return conf::Instance(agents::kAppID); }
  std::string Stored(std::uint64_t user) {
    auto rows = db::MainDB().Query("SELECT value FROM settings WHERE \"key\" = ? AND user_id = ?",
                                   {std::string("brimel_agents.mcp.servers"), user});
    EXPECT_TRUE(rows.ok());
    return rows.ok() && rows->size() == 1 ? rows->rows[0][0].Text() : std::string("<missing>");
  }

  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  std::uint64_t admin_ = 0;
  std::uint64_t user_ = 0;
};

TEST_P(MCPUserConfigsTest, StdioEntriesOnlyForAllowAllRolesAndTheListIsSealed) {
  const std::vector<ServerConfig> list = {StdioEntry("local"), HTTPEntry("remote")};
  for (std::uint64_t who : {admin_, user_}) ASSERT_FALSE(mcp::SaveUserConfigs(Cfg(), who, list));

  EXPECT_EQ(mcp::LoadUserConfigs(Cfg(), admin_), list);
  logging::Capture cap;
  EXPECT_EQ(mcp::LoadUserConfigs(Cfg(), user_), std::vector<ServerConfig>{list[1]});
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn, global::Sprintf("[agents] dropping stdio MCP server \"local\" for "
                                                                  "non-admin user %d", user_)))
      << cap.Text();
  EXPECT_EQ(mcp::FilterStdioForUser(987654, list, accessctl::UserIsAllowAll), std::vector<ServerConfig>{list[1]})
      << "an unknown user has no allow-all rights";

  // Sealed at rest: neither the header nor the environment value, nor the
  // shape of the list, is readable in the table.
  for (std::uint64_t who : {admin_, user_}) {
    const std::string raw = Stored(who);
    SCOPED_TRACE(raw);
    EXPECT_FALSE(raw.empty());
    for (const std::string clear : {"header-secret-1", "env-secret-2", "transport", "remote"})
      EXPECT_EQ(raw.find(clear), std::string::npos);
  }
}

TEST_P(MCPUserConfigsTest, UnreadableTextLoadsEmptyAndAnInvalidEntryStoresNothing) {
  struct Case {
    std::string text;
    bool logged;
  };
  for (const Case& c : std::vector<Case>{{"", false}, {"   \n", false}, {"null", false},
                                         {"[{\"name\":", true}, {R"({"name":"a","transport":"http"})", true}}) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(Cfg().Set(admin_, agents::kMcpServers, c.text));
    logging::Capture cap;
    EXPECT_TRUE(mcp::LoadUserConfigs(Cfg(), admin_).empty());
    EXPECT_EQ(cap.Contains(logging::Level::kError, "[agents] mcp.servers parse: "), c.logged) << cap.Text();
  }

  const std::vector<ServerConfig> good = {HTTPEntry("remote")};
  ASSERT_FALSE(mcp::SaveUserConfigs(Cfg(), admin_, good));
  const std::string before = Stored(admin_);
  global::Error err = mcp::SaveUserConfigs(Cfg(), admin_, {HTTPEntry("first"), ServerConfig{.Transport = "http"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "server \"\": server name is required");
  EXPECT_EQ(Stored(admin_), before);
  EXPECT_EQ(mcp::LoadUserConfigs(Cfg(), admin_), good);
}

INSTANTIATE_TEST_SUITE_P(Engines, MCPUserConfigsTest,
                         ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
