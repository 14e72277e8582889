// The container backend in the agents app's runs: a task's shell commands
// run in one container of its own, bound to the task's workspace and
// labelled with the task, and the container is removed when the run ends.
// A scripted engine on a Unix socket in the test's directory stands in for
// the container engine.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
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
#include "global/json.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "types/types.hpp"

namespace {

using testsupport::FakeEngine;
using testsupport::Frame;

class ContainerRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("agents-container-runs-test");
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

  testsupport::TempDir dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<enc::Master> master_ = enc::InstallMaster();
  global::Installed<aiproviders::registry::State> providers_ = aiproviders::registry::InstallState();
  db::DB store_;
  std::uint64_t user_ = 0;
};

TEST_F(ContainerRunsTest, ARunsShellCommandsShareTheTasksContainerWhichGoesWhenTheRunEnds) {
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
  agents::Runner* runner = app.GetRunner();
  ASSERT_NE(runner, nullptr);
  const std::uint64_t user = user_;
  runner->LoadConnection = [user](std::uint64_t id) -> global::Result<agents::RunConnection> {
    return agents::RunConnection{.ID = id, .UserID = user, .Service = "scripted", .Config = {{"script", "c"}}};
  };
  std::mutex mu;
  std::vector<std::string> confirms;
  runner->BrowserPush = [&](std::uint64_t, const std::string& event, const json::Value& data) {
    std::lock_guard lock(mu);
    if (event == "agents-confirm-requested") confirms.push_back(data["confirmID"].get<std::string>());
  };
  agents::scripted::Define(
      "c", {{.calls = {{.id = "c1", .name = "shell", .arguments = R"({"command":"echo hi"})"}}},
            {.calls = {{.id = "c2", .name = "shell", .arguments = R"({"command":"ls missing"})"}}},
            {.chunks = {"done"}}});
  engine.ClearRequests();

  const context::Context ctx;
  agents::Session s{.UserID = user, .Model = "m", .ConnectionID = 3};
  ASSERT_FALSE(app.GetStore()->CreateSession(ctx, s));
  ASSERT_FALSE(runner->SendMessage(ctx, user, s.ID, "look", 0, "", ""));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::vector<std::string> pending;
    {
      std::lock_guard lock(mu);
      pending.swap(confirms);
    }
    for (const auto& id : pending) EXPECT_TRUE(runner->Gate().Resolve(id, user, agentcore::kAllowedOnce));
    return !runner->IsRunning(s.ID);
  }));

  // The commands' answers as the model saw them.
  std::map<std::string, std::pair<std::string, bool>> results;
  auto log = app.GetStore()->ReadBySession(ctx, s.ID, 0, 0);
  ASSERT_TRUE(log.ok());
  for (const auto& e : *log) {
    if (e.Type != agentcore::kToolResult) continue;
    auto v = json::Parse(e.Data);
    ASSERT_TRUE(v.ok());
    results[json::StringOr(*v, "callID")] = {json::StringOr(*v, "text"), (*v)["isError"].get<bool>()};
  }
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
  EXPECT_EQ(body["Labels"]["brimel.agents.session"], s.ID);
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

}  // namespace
