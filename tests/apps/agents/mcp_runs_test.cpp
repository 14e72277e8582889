// Users' outside MCP servers in the agents app's runs: a task's turn is
// offered its owner's MCP tools once their server has loaded in the
// background, calls reach the server under the entry's policies, an
// ordinary user's stdio entry never starts a process, the stored list is
// ciphertext for the databases' own command-line clients, and the
// program's Shutdown closes the servers. A small python3 MCP server over
// stdio stands in for the user's server.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "accessctl/access_fixture.hpp"
#include "aiproviders/registry/registry.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/mcp/config.hpp"
#include "apps/agents/runner_scripted.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/json.hpp"
#include "support/pg_server.hpp"
#include "support/run_process.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

#ifndef MCP_TESTDATA
#error "MCP_TESTDATA names the directory of the test's MCP server"
#endif

namespace {

namespace mcp = agents::mcp;

// One tool result of a task's event log.
struct Result {
  std::string text;
  bool is_error = false;
};

class MCPRunsTest : public accesstest::AccessDBTest {
 protected:
  void SetUp() override {
    AccessDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    conftest::UseSecret("mcp-runs-test");
    conf::Init();
    conf::SetupSettings();
    files::SetAppDataBaseDir(work_ / "data");
    agents::DeclareSettings();
    admin_ = AddUser("root", admin_role_);
    user_ = AddUser("ann", user_role_);
    auto store = db::Open({.dialect = db::Dialect::kSQLite, .dsn = work_ / "agents.db"});
    ASSERT_TRUE(store.ok()) << store.error().Text();
    store_ = *store;
    agents::scripted::Register();
    ASSERT_FALSE(app_.SetupWith(store_));
    runner_ = app_.GetRunner();
    ASSERT_NE(runner_, nullptr);
    // Connection N plays the script "sN" for the owner the test gave it.
    runner_->LoadConnection = [this](std::uint64_t id) -> global::Result<agents::RunConnection> {
      std::lock_guard lock(mu_);
      return agents::RunConnection{
          .ID = id, .UserID = owners_[id], .Service = "scripted", .Config = {{"script", "s" + std::to_string(id)}}};
    };
    runner_->BrowserPush = [this](std::uint64_t, const std::string& event, const json::Value& data) {
      std::lock_guard lock(mu_);
      if (event != "agents-confirm-requested") return;
      confirms_.push_back(data["confirmID"].get<std::string>());
      asked_.push_back(data["title"].get<std::string>());
    };
  }
  void TearDown() override {
    if (auto m = app_.MCP()) m->Shutdown();
    store_.Close();
    settings_.Reset();
    bus_.Reset();
    AccessDBTest::TearDown();
  }

  conf::Config& Cfg() { return conf::Instance(agents::kAppID); }

  // The user's entry: the python3 server in the test's directory, asking
  // by default, with one tool pinned to run, one denied and one off.
  mcp::ServerConfig LocalEntry() const {
    return mcp::ServerConfig{.Name = "local", .Transport = "stdio", .Command = "/usr/bin/python3",
                             .Args = {std::string(MCP_TESTDATA) + "/mcp_runs_server.py"},
                             .Env = {{"API_TOKEN", "tok-runs-7"}}, .Dir = work_.Path(), .Enabled = true,
                             .ToolPolicies = {{"echo", "auto"}, {"get.secret", "deny"}},
                             .DisabledTools = {"hidden"}};
  }

  // Runs one task of `user` through the scripted steps; answers every
  // confirmation with "allowed once". The task's ID.
  std::string Run(std::uint64_t user, std::vector<agents::scripted::Step> steps) {
    const std::uint64_t conn = ++next_conn_;
    {
      std::lock_guard lock(mu_);
      owners_[conn] = user;
    }
    agents::scripted::Define("s" + std::to_string(conn), std::move(steps));
    agents::Session s{.UserID = user, .Model = "m", .ConnectionID = conn};
    const context::Context ctx;
    EXPECT_FALSE(app_.GetStore()->CreateSession(ctx, s));
    EXPECT_FALSE(runner_->SendMessage(ctx, user, s.ID, "go", 0, "", ""));
    EXPECT_TRUE(testsupport::WaitUntil(
        [&] {
          std::vector<std::string> pending;
          {
            std::lock_guard lock(mu_);
            pending.swap(confirms_);
          }
          for (const auto& id : pending) EXPECT_TRUE(runner_->Gate().Resolve(id, user, agentcore::kAllowedOnce));
          return !runner_->IsRunning(s.ID);
        }));
    return s.ID;
  }

  // The task's tool results by tool name.
  std::map<std::string, Result> Results(const std::string& session) {
    std::map<std::string, Result> out;
    auto log = app_.GetStore()->ReadBySession(context::Context(), session, 0, 0);
    EXPECT_TRUE(log.ok());
    if (!log.ok()) return out;
    for (const auto& e : *log) {
      if (e.Type != agentcore::kToolResult) continue;
      auto v = json::Parse(e.Data);
      if (!v.ok()) continue;
      out[json::StringOr(*v, "name")] = {json::StringOr(*v, "text"), (*v)["isError"].get<bool>()};
    }
    return out;
  }

  // The tool names the model was offered on its first call of the task.
  static std::vector<std::string> Offered(std::uint64_t conn) {
    auto reqs = agents::scripted::Requests("s" + std::to_string(conn));
    return reqs.empty() ? std::vector<std::string>{"<no call>"} : reqs.front().tools;
  }
  static bool OffersMCP(const std::vector<std::string>& tools) {
    for (const auto& t : tools)
      if (t.rfind("mcp__", 0) == 0) return true;
    return false;
  }

  // What the server logged: its starts and the calls it received.
  std::vector<std::string> ServerLog() const {
    std::ifstream in(work_ / "calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The stored "mcp.servers" text of `user` as the database's own client
  // prints it.
  std::string StoredByClient(std::uint64_t user) {
    const std::string where =
        global::Sprintf("settings WHERE \"key\" = 'brimel_agents.mcp.servers' AND user_id = %d", user);
    testsupport::ProcessResult r;
    if (GetParam() == db::Dialect::kSQLite) {
      r = testsupport::RunProcess({"/usr/bin/sqlite3", (dir_ / "test.db").string(), "SELECT value FROM " + where});
    } else {
      r = testsupport::RunProcess({"/usr/bin/psql", testsupport::PgServer::Get().DSN(), "-Atc",
                                   "SELECT value FROM " + schema_ + "." + where});
    }
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }

  testsupport::TempDir work_;
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<enc::Master> master_ = enc::InstallMaster();
  global::Installed<aiproviders::registry::State> providers_ = aiproviders::registry::InstallState();
  db::DB store_;
  agents::AgentsApp app_;
  agents::Runner* runner_ = nullptr;
  std::uint64_t admin_ = 0, user_ = 0, next_conn_ = 0;
  std::mutex mu_;
  std::map<std::uint64_t, std::uint64_t> owners_;
  std::vector<std::string> confirms_;
  std::vector<std::string> asked_;  // the tools a confirmation was asked for
};

const agents::scripted::Step kDone{.chunks = {"done"}};

agents::scripted::Step Calls(std::vector<std::pair<std::string, std::string>> calls) {
  agents::scripted::Step s;
  int n = 0;
  for (auto& [name, args] : calls)
    s.calls.push_back({.id = "c" + std::to_string(++n), .name = std::move(name), .arguments = std::move(args)});
  return s;
}

TEST_P(MCPRunsTest, AnAdministratorsTurnCallsItsServerUnderTheEntrysPolicies) {
  const std::vector<mcp::ServerConfig> list = {LocalEntry()};
  ASSERT_FALSE(mcp::SaveUserConfigs(Cfg(), admin_, list));
  // Sealed at rest as the database's own client reads it.
  const std::string raw = StoredByClient(admin_);
  EXPECT_FALSE(raw.empty());
  for (const std::string clear : {"tok-runs-7", "API_TOKEN", "python3", "stdio", "local"})
    EXPECT_EQ(raw.find(clear), std::string::npos) << clear << " in " << raw;

  // The first turn does not wait for the server: no MCP tool is offered,
  // a call by name is unknown, and the server loads in the background.
  const std::string early = Run(admin_, {Calls({{"mcp__local__echo", R"({"message":"early"})"}}), kDone});
  EXPECT_FALSE(OffersMCP(Offered(next_conn_)));
  EXPECT_EQ(Results(early)["mcp__local__echo"].text, "unknown tool: mcp__local__echo");
  ASSERT_TRUE(testsupport::WaitUntil([&] { return app_.MCP()->Status(admin_, list).front().state == "connected"; }))
      << app_.MCP()->Status(admin_, list).front().ToJSON().dump();

  // The next turn is offered the server's tools but the switched-off one.
  const std::string id = Run(admin_, {Calls({{"mcp__local__echo", R"({"message":"hi"})"},
                                             {"mcp__local__get_secret", "{}"},
                                             {"mcp__local__ask_me", ""}}),
                                      kDone});
  const std::vector<std::string> offered = Offered(next_conn_);
  for (const std::string want : {"mcp__local__echo", "mcp__local__get_secret", "mcp__local__ask_me", "read"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), want), offered.end()) << want;
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "mcp__local__hidden"), offered.end());
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(asked_, std::vector<std::string>{"mcp__local__ask_me"}) << "only the unpinned tool asks";
  }

  struct Want {
    std::string tool, text;
    bool is_error;
  };
  auto results = Results(id);
  for (const Want& w : std::vector<Want>{
           {"mcp__local__echo", "echo: hi", false},                        // pinned "auto": runs unasked
           {"mcp__local__get_secret", "denied by policy", true},           // pinned "deny": never sent
           {"mcp__local__ask_me", "Error:\nrefused by the server", true},  // asked, allowed, failed remotely
       }) {
    SCOPED_TRACE(w.tool);
    EXPECT_EQ(results[w.tool].text, w.text);
    EXPECT_EQ(results[w.tool].is_error, w.is_error);
  }
  // One process for both turns, with the entry's environment value; the
  // denied tool never reached it; empty arguments arrive as an object.
  auto log = ServerLog();
  std::sort(log.begin() + (log.empty() ? 0 : 1), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"start tok-runs-7", "call ask_me {}", "call echo {\"message\": \"hi\"}"}));
  const mcp::ServerStatus st = app_.MCP()->Status(admin_, list).front();
  EXPECT_EQ(st.calls, 2);
  EXPECT_EQ(st.errors, 1);
  EXPECT_EQ(st.lastError, "Error:\nrefused by the server");

  // The program's Shutdown closes the server: no generation is left and
  // its process has ended.
  std::ifstream pid_file(work_ / "server.pid");
  pid_t pid = 0;
  ASSERT_TRUE(pid_file >> pid);
  ASSERT_EQ(::kill(pid, 0), 0) << "the server runs before the Shutdown";
  events::Default().Publish(events::Shutdown{});
  EXPECT_EQ(app_.MCP()->Status(admin_, list).front().state, "idle");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; }));
}

TEST_P(MCPRunsTest, AnOrdinaryUsersStdioEntryIsDroppedWithTheLogLineAndStartsNothing) {
  const std::vector<mcp::ServerConfig> list = {LocalEntry()};
  // Stored for the user as for anybody (saving does not filter) and sealed.
  ASSERT_FALSE(mcp::SaveUserConfigs(Cfg(), user_, list));
  const std::string raw = StoredByClient(user_);
  EXPECT_FALSE(raw.empty());
  for (const std::string clear : {"tok-runs-7", "python3", "stdio"})
    EXPECT_EQ(raw.find(clear), std::string::npos) << clear << " in " << raw;

  logging::Capture cap;
  const std::string id = Run(user_, {Calls({{"mcp__local__echo", R"({"message":"hi"})"}}), kDone});
  EXPECT_TRUE(cap.Contains(logging::Level::kWarn,
                           global::Sprintf("[agents] dropping stdio MCP server \"local\" for non-admin user %d", user_)))
      << cap.Text();
  EXPECT_FALSE(OffersMCP(Offered(next_conn_)));
  EXPECT_EQ(Results(id)["mcp__local__echo"].text, "unknown tool: mcp__local__echo");
  // No load was started for the entry, so no process ever ran.
  EXPECT_EQ(app_.MCP()->Status(user_, list).front().state, "idle");
  EXPECT_TRUE(ServerLog().empty());

  // The same list of an administrator does start the server.
  ASSERT_FALSE(mcp::SaveUserConfigs(Cfg(), admin_, list));
  (void)Run(admin_, {kDone});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return !ServerLog().empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Engines, MCPRunsTest, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         dbtest::DialectLabel);

}  // namespace
