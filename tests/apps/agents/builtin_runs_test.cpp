// Built-in tools that reach outside, in the agents app's runs. The
// container backend: a task's shell commands run in one container of its
// own, bound to the task's workspace and labelled with the task, removed
// when the run ends (a scripted engine on a Unix socket in the test's
// directory stands in for the container engine). The fetch tool: a URL off
// the allow list is fetched only after the user said yes to that call,
// never because a policy or an approval-free run skipped the question (a
// loopback HTTP peer).

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aiproviders/registry/registry.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/fake_engine.hpp"
#include "apps/agents/runner_scripted.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "httpclient/address_policy.hpp"
#include "support/loopback_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "types/types.hpp"

namespace {

using testsupport::FakeEngine;
using testsupport::Frame;

class BuiltinRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("agents-builtin-runs-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    types::User u;
    u.Email = "ann@example.org";
    u.Username = "ann";
    u.Active = true;
    ASSERT_FALSE(h.Insert(u));
    user_ = u.ID;
    conf::Init();
    conf::SetupSettings();
    files::SetAppDataBaseDir(dir_ / "data");
    agents::DeclareSettings();
    auto store = db::Open({.dialect = db::Dialect::kSQLite, .dsn = dir_ / "agents.db"});
    ASSERT_TRUE(store.ok());
    store_ = *store;
  }
  void TearDown() override {
    store_.Close();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
  }
  conf::Config& Cfg() { return conf::Instance(agents::kAppID); }

  // One task of the user playing `steps` on the app's runner, every
  // confirmation answered "allowed once": its ID and the tools asked for.
  std::pair<std::string, std::vector<std::string>> RunTask(agents::AgentsApp& app, const std::string& script,
                                                            std::vector<agents::scripted::Step> steps) {
    agents::Runner* runner = app.GetRunner();
    const std::uint64_t user = user_;
    runner->LoadConnection = [user, script](std::uint64_t id) -> global::Result<agents::RunConnection> {
      return agents::RunConnection{.ID = id, .UserID = user, .Service = "scripted", .Config = {{"script", script}}};
    };
    // The pushes may outlive this call; they write to state they share.
    struct Asks {
      std::mutex mu;
      std::vector<std::string> confirms, tools;
    };
    auto asks = std::make_shared<Asks>();
    runner->BrowserPush = [asks](std::uint64_t, const std::string& event, const json::Value& data) {
      std::lock_guard lock(asks->mu);
      if (event != "agents-confirm-requested") return;
      asks->confirms.push_back(data["confirmID"].get<std::string>());
      asks->tools.push_back(data["title"].get<std::string>());
    };
    agents::scripted::Define(script, std::move(steps));
    const context::Context ctx;
    agents::Session s{.UserID = user, .Model = "m", .ConnectionID = 3};
    EXPECT_FALSE(app.GetStore()->CreateSession(ctx, s));
    EXPECT_FALSE(runner->SendMessage(ctx, user, s.ID, "go", 0, "", ""));
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      std::vector<std::string> pending;
      {
        std::lock_guard lock(asks->mu);
        pending.swap(asks->confirms);
      }
      for (const auto& id : pending) EXPECT_TRUE(runner->Gate().Resolve(id, user, agentcore::kAllowedOnce));
      return !runner->IsRunning(s.ID);
    }));
    std::lock_guard lock(asks->mu);
    return {s.ID, asks->tools};
  }

  // The task's tool results by call ID: text and error flag.
  std::map<std::string, std::pair<std::string, bool>> Results(agents::AgentsApp& app, const std::string& session) {
    std::map<std::string, std::pair<std::string, bool>> out;
    auto log = app.GetStore()->ReadBySession(context::Context(), session, 0, 0);
    EXPECT_TRUE(log.ok());
    if (!log.ok()) return out;
    for (const auto& e : *log) {
      if (e.Type != agentcore::kToolResult) continue;
      auto v = json::Parse(e.Data);
      if (v.ok()) out[json::StringOr(*v, "callID")] = {json::StringOr(*v, "text"), (*v)["isError"].get<bool>()};
    }
    return out;
  }

  testsupport::TempDir dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<enc::Master> master_ = enc::InstallMaster();
  global::Installed<aiproviders::registry::State> providers_ = aiproviders::registry::InstallState();
  db::DB store_;
  std::uint64_t user_ = 0;
};

TEST_F(BuiltinRunsTest, ARunsShellCommandsShareTheTasksContainerWhichGoesWhenTheRunEnds) {
  FakeEngine engine(dir_ / "engine.sock");
  ASSERT_TRUE(engine.Listening());
  engine.SetScript([](const std::vector<std::string>& cmd) {
    FakeEngine::Script s;
    const std::string line = cmd.size() == 3 ? cmd[2] : "";
    if (line == "echo hi") s.stream = Frame(1, "hi\n");
    if (line == "ls missing") s.stream = Frame(2, "ls: missing: No such file\n"), s.exit_code = 2;
    return s;
  });
  ASSERT_FALSE(Cfg().Set(0, agents::kExecBackend, std::string("container")));
  ASSERT_FALSE(Cfg().Set(0, agents::kExecContainerSocket, engine.Path()));
  ASSERT_FALSE(Cfg().Set(0, agents::kExecContainerUser, std::string("1000:1000")));

  agents::scripted::Register();
  agents::AgentsApp app;
  ASSERT_FALSE(app.SetupWith(store_));
  ASSERT_NE(app.ExecProvider(), nullptr);
  ASSERT_EQ(app.ExecProvider()->Name(), "container");
  ASSERT_NE(app.GetRunner(), nullptr);
  engine.ClearRequests();
  const auto [id, asked] = RunTask(
      app, "c",
      {{.calls = {{.id = "c1", .name = "shell", .arguments = R"({"command":"echo hi"})"}}},
       {.calls = {{.id = "c2", .name = "shell", .arguments = R"({"command":"ls missing"})"}}},
       {.chunks = {"done"}}});
  EXPECT_EQ(asked, (std::vector<std::string>{"shell", "shell"}));
  // The commands' answers as the model saw them.
  auto results = Results(app, id);
  EXPECT_EQ(results["c1"], (std::pair<std::string, bool>{"exit=0\nhi", false}));
  EXPECT_EQ(results["c2"], (std::pair<std::string, bool>{"exit=2\nls: missing: No such file", true}));

  // One container for both commands: made for this task, bound to its
  // workspace, then removed once the run ended.
  std::vector<FakeEngine::Seen> creates, execs, deletes;
  for (const auto& r : engine.Requests()) {
    if (r.method == "POST" && r.target.find("/containers/create") != std::string::npos) creates.push_back(r);
    if (r.method == "POST" && r.target.ends_with("/exec")) execs.push_back(r);
  }
  ASSERT_EQ(creates.size(), 1u);
  const auto body = nlohmann::json::parse(creates[0].body);
  EXPECT_EQ(body["Labels"]["brimel.agents.session"], id);
  EXPECT_EQ(body["User"], "1000:1000");
  ASSERT_FALSE(body["HostConfig"]["Binds"].empty());
  const std::string bind = body["HostConfig"]["Binds"][0].get<std::string>();
  const std::string workspace = bind.substr(0, bind.find(':'));
  EXPECT_TRUE(std::filesystem::is_directory(workspace)) << bind;
  ASSERT_EQ(execs.size(), 2u);
  for (const auto& e : execs) {
    EXPECT_EQ(e.target, execs[0].target) << "both commands in one container";
    EXPECT_EQ(nlohmann::json::parse(e.body)["WorkingDir"], workspace);
  }
  EXPECT_TRUE(testsupport::WaitUntil([&] { return engine.Containers().empty(); }));
  for (const auto& r : engine.Requests())
    if (r.method == "DELETE") deletes.push_back(r);
  ASSERT_FALSE(deletes.empty());
  EXPECT_NE(deletes.back().target.find(execs[0].target.substr(0, execs[0].target.size() - 5)), std::string::npos)
      << deletes.back().target;
}

// The user's yes, not the policy, lets a call leave the allow list.
TEST_F(BuiltinRunsTest, AFetchOffTheAllowListNeedsTheUsersYesForThatCall) {
  auto loopback = httpclient::InstallAddressPolicy(std::vector<std::string>{"localhost"});
  testsupport::LoopbackHTTPServer peer(
      [](const testsupport::Request& r) { return testsupport::Reply{.body = "page " + r.target}; });
  const std::string base = global::Sprintf("http://localhost:%d", peer.Port());
  ASSERT_FALSE(Cfg().Set(0, agents::kHttpFetchAllowedUrls, " " + base + "/listed , "));
  // Administrators let users lift asking tools to running unasked.
  ASSERT_FALSE(Cfg().Set(0, agents::kExecAllowYolo, true));
  agents::AgentsApp app;
  ASSERT_FALSE(app.SetupWith(store_));
  ASSERT_NE(app.GetRunner(), nullptr);

  struct Case {
    std::string name;
    std::vector<std::string> policies;  // the user's "tools.policies"
    std::string path;
    std::vector<std::string> asked;
    std::string text;
    bool reached;  // the peer saw the request
  };
  const std::vector<Case> cases = {
      {"listed: runs unasked", {}, "/listed", {}, "HTTP 200\n\npage /listed", true},
      {"unlisted: asked, allowed, fetched", {}, "/other", {"http_fetch"}, "HTTP 200\n\npage /other", true},
      {"unlisted under the user's auto policy: refused unasked",
       {"http_fetch=auto"}, "/other", {}, "http_fetch: URL " + base + "/other is not on the allowed URLs list", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Cfg().Set(user_, agents::kToolsPolicies, c.policies));
    const std::size_t before = peer.Requests().size();
    const std::string args = json::Value{{"url", base + c.path}}.dump();
    const auto [id, asked] = RunTask(app, "f" + std::to_string(++n),
                                     {{.calls = {{.id = "c1", .name = "http_fetch", .arguments = args}}},
                                      {.chunks = {"done"}}});
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(Results(app, id)["c1"].first, c.text);
    EXPECT_EQ(peer.Requests().size(), before + (c.reached ? 1 : 0));
  }
}

}  // namespace
