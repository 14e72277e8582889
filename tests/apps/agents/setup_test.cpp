// The agents app's set-up in order: the shell backend and web search its
// settings choose (with the log lines they write), the routes it mounts and
// their order, the rule of each step when it fails or throws, identity and
// navigation, the remote tools of a task's machine and the backend
// description; the owner's notifications through their own service, from
// the settings and from scripted runs, one of them through a webhook to a
// python3 http.server on loopback.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "accessctl/access.hpp"
#include "aiproviders/registry/registry.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/fake_engine.hpp"
#include "apps/agents/notify.hpp"
#include "apps/agents/runner_scripted.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "global/logging.hpp"
#include "httpclient/address_policy.hpp"
#include "notifications/channels.hpp"
#include "notifications/registry.hpp"
#include "scheduler/scheduler.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"
#include "types/types.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

extern char** environ;

namespace {

using logging::Level;

class SetupTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();
  global::Installed<enc::Master> master_ = enc::InstallMaster();
  global::Installed<accessctl::internal::State> roles_ = accessctl::InstallState();

  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("agents-setup-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    conf::Init();
    conf::SetupSettings();
    files::SetAppDataBaseDir(dir_.Path());
    agents::DeclareSettings();
    auto store = db::Open({.dialect = db::Dialect::kSQLite, .dsn = dir_ / "agents.db"});
    ASSERT_TRUE(store.ok());
    store_ = *store;
    ::unsetenv("BRAVE_API_KEY");
    ::unsetenv("TAVILY_API_KEY");
  }
  void TearDown() override {
    ::unsetenv("BRAVE_API_KEY");
    ::unsetenv("TAVILY_API_KEY");
    store_.Close();
    settings_.Reset();
    bus_.Reset();
    main_db_.Reset();
  }
  conf::Config& Cfg() { return conf::Instance(agents::kAppID); }
  static bool Has(const agents::AgentsApp& app, const std::string& name) {
    return app.Tools().Get(name).first != nullptr;
  }

  db::DB store_;
};

std::vector<std::string> Paths(const web::App& app) {
  std::vector<std::string> out;
  for (const auto& r : app.Routes()) out.push_back(r.method + " " + r.path);
  return out;
}

std::ptrdiff_t IndexOf(const std::vector<std::string>& list, const std::string& item) {
  auto it = std::find(list.begin(), list.end(), item);
  return it == list.end() ? -1 : it - list.begin();
}

// What the settings choose at set-up, with the lines it logs.
TEST_F(SetupTest, SettingsChooseTheShellBackendAndSearchWithTheirLines) {
  testsupport::FakeEngine engine(dir_ / "engine.sock");
  ASSERT_TRUE(engine.Listening());
  struct Line {
    Level level;
    std::string text;
  };
  struct Case {
    std::string name;
    std::string backend;
    bool search_on = false;
    std::string tavily_setting;
    bool engine = false;      // the socket setting names the fake engine
    bool no_landlock = false; // the kernel probe answers ABI 0
    std::map<std::string, std::string> env;
    std::vector<Line> lines;
    std::string shell;  // the backend of the shell tool, "" for none
    std::string info_backend;
    std::vector<std::string> search;  // provider names; empty: no web_search tool
  };
  const std::string no_engine = dir_ / "nothing.sock";
  const std::vector<Case> cases = {
      {.name = "container with spaces, no engine",
       .backend = " container ",
       .lines = {{Level::kWarn,
                  "[agents] container backend configured but unreachable — shell tool disabled: exec backend "
                  "unavailable: "}},
       .info_backend = "container"},
      {.name = "auto without Landlock, engine up",
       .backend = "auto",
       .engine = true,
       .no_landlock = true,
       .lines = {{Level::kWarn,
                  "[agents] native Landlock backend unavailable — shell tool disabled: exec backend unavailable: "
                  "kernel has no Landlock support (ABI 0)"},
                 {Level::kInfo, "[agents] container exec backend ready (image=debian:stable-slim, network=none)"}},
       .shell = "container",
       .info_backend = "auto"},
      {.name = "native without Landlock",
       .backend = "native",
       .engine = true,
       .no_landlock = true,
       .lines = {{Level::kWarn, "[agents] native Landlock backend unavailable — shell tool disabled: "}},
       .info_backend = "native"},
      {.name = "letter case counts",
       .backend = "Container",
       .engine = true,
       .lines = {{Level::kWarn, "[agents] unknown exec.backend \"Container\" — shell tool disabled"}},
       .info_backend = "Container"},
      {.name = "unknown value",
       .backend = "docker",
       .lines = {{Level::kWarn, "[agents] unknown exec.backend \"docker\" — shell tool disabled"}},
       .info_backend = "docker"},
      {.name = "search without keys", .search_on = true, .search = {"keyless"}},
      {.name = "search with keys from the environment",
       .search_on = true,
       .env = {{"BRAVE_API_KEY", "brave-env-key-123"}, {"TAVILY_API_KEY", "tavily-env-key-456"}},
       .search = {"brave", "tavily", "keyless"}},
      {.name = "search key setting before the environment",
       .search_on = true,
       .tavily_setting = " tavily-setting-key ",
       .env = {{"BRAVE_API_KEY", ""}},
       .search = {"tavily", "keyless"}},
      {.name = "search off with keys", .env = {{"BRAVE_API_KEY", "brave-env-key-123"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Cfg().Set(0, agents::kExecBackend, c.backend));
    ASSERT_FALSE(Cfg().Set(0, agents::kWebSearchEnabled, c.search_on));
    ASSERT_FALSE(Cfg().Set(0, agents::kWebSearchTavilyKey, c.tavily_setting));
    ASSERT_FALSE(Cfg().Set(0, agents::kExecContainerSocket, c.engine ? engine.Path() : no_engine));
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    logging::Capture log;
    agents::AgentsApp app;
    if (c.no_landlock) app.SetLandlockProbe([] { return global::Result<int>(0); });
    ASSERT_FALSE(app.SetupWith(store_));
    for (const Line& l : c.lines) EXPECT_TRUE(log.Contains(l.level, l.text)) << l.text << "\n" << log.Text();
    if (c.lines.empty()) {
      EXPECT_EQ(log.Text().find("exec"), std::string::npos) << log.Text();
    }
    EXPECT_EQ(Has(app, "shell"), !c.shell.empty());
    auto prov = app.ExecProvider();
    EXPECT_EQ(prov ? prov->Name() : std::string(), c.shell);
    EXPECT_EQ(app.ExecInfo()["backend"], c.info_backend);
    EXPECT_EQ(Has(app, "web_search"), !c.search.empty());
    std::vector<std::string> names;
    if (app.WebSearch())
      for (const auto& p : app.WebSearch()->Providers()) names.push_back(p->ID());
    EXPECT_EQ(names, c.search);
    // Search keys reach no log line.
    for (const std::string key : {"brave-env-key-123", "tavily-env-key-456", "tavily-setting-key"})
      EXPECT_EQ(log.Text().find(key), std::string::npos) << key;
    for (const auto& [k, v] : c.env) ::unsetenv(k.c_str());
  }
}

// The routes in their order, the steps' failure rules: a throwing or
// failing warning step is logged and the set-up goes on; a stopping one
// ends it with the routes mounted so far still in place.
TEST_F(SetupTest, RoutesMountInOrderAndEachStepKeepsItsFailureRule) {
  struct Case {
    std::string name;
    std::function<void(agents::SetupSlots&)> fill;
    std::string error;                   // "" for success
    std::vector<std::string> warnings;   // lines logged
    bool ext_api_ran = true;
  };
  const std::vector<Case> cases = {
      {.name = "all slots empty"},
      {.name = "warning slots fail and throw",
       .fill =
           [](agents::SetupSlots& s) {
             s.sharing = [](agents::AgentsApp&, const agents::SetupGroups&) -> global::Error {
               throw std::runtime_error("share dir vanished");
             };
             s.purges = [](agents::AgentsApp&, const agents::SetupGroups&) {
               return global::Error::New("scheduler down");
             };
           },
       .warnings = {"[agents] set-up step sharing: share dir vanished",
                    "[agents] set-up step purges: scheduler down"}},
      {.name = "a stopping slot fails",
       .fill =
           [](agents::SetupSlots& s) {
             s.plugin_recipe = [](agents::AgentsApp&, const agents::SetupGroups&) {
               return global::Error::New("recipe refused");
             };
           },
       .error = "agent-tool plugin recipe: recipe refused",
       .ext_api_ran = false},
      {.name = "a stopping slot throws",
       .fill =
           [](agents::SetupSlots& s) {
             s.skill_artifacts = [](agents::AgentsApp&, const agents::SetupGroups&) -> global::Error {
               throw std::runtime_error("category taken");
             };
           },
       .error = "skill artifacts: category taken",
       .ext_api_ran = false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web::App web;
    auto api = web.Group("/api/agents");
    auto pubrest = web.Group("/pubrest/agents");
    agents::AgentsApp app;
    bool ext_api = false;
    // The task routes' slot runs right after /ping, before the projects.
    app.Slots().task_routes = [](agents::AgentsApp& a, const agents::SetupGroups& g) {
      EXPECT_NE(a.GetRunner(), nullptr) << "the runner exists for the task routes";
      g.api->Get("/sessions", [](web::Ctx& ctx) { ctx.SetResponseBody("tasks"); });
      return global::Error();
    };
    app.Slots().ext_api = [&](agents::AgentsApp&, const agents::SetupGroups&) {
      ext_api = true;
      return global::Error();
    };
    if (c.fill) c.fill(app.Slots());
    logging::Capture log;
    global::Error err = app.SetupWith(store_, {.api = &api, .pubrest = &pubrest});
    EXPECT_EQ(err ? err.Text() : std::string(), c.error);
    for (const auto& w : c.warnings) EXPECT_TRUE(log.Contains(Level::kWarn, w)) << w << "\n" << log.Text();
    EXPECT_EQ(ext_api, c.ext_api_ran);

    const auto paths = Paths(web);
    const auto ping = IndexOf(paths, "GET /api/agents/ping");
    const auto sessions = IndexOf(paths, "GET /api/agents/sessions");
    const auto projects = IndexOf(paths, "GET /api/agents/projects");
    const auto fork = IndexOf(paths, "POST /api/agents/sessions/:id/fork");
    const auto changes = IndexOf(paths, "GET /api/agents/sessions/:id/changes");
    const auto machines = IndexOf(paths, "GET /api/agents/machines");
    ASSERT_GE(machines, 0) << testing::PrintToString(paths);
    ASSERT_GE(ping, 0);
    EXPECT_LT(machines, ping);
    EXPECT_LT(ping, sessions);
    EXPECT_LT(sessions, projects);
    EXPECT_LT(projects, fork);
    EXPECT_LT(fork, changes) << testing::PrintToString(paths);
    // The schedules' routes come after the task routes' whole group.
    if (c.error.empty()) {
      EXPECT_GT(IndexOf(paths, "GET /api/agents/schedules"), changes) << testing::PrintToString(paths);
      EXPECT_GT(IndexOf(paths, "POST /api/agents/sessions/:id/schedule"), changes);
      EXPECT_GT(IndexOf(paths, "POST /api/agents/sessions/:id/trigger/run-now"), changes);
      EXPECT_GT(IndexOf(paths, "POST /api/agents/sessions/:id/trigger/cancel"), changes);
      ASSERT_NE(app.GetRunner(), nullptr);
      EXPECT_TRUE(static_cast<bool>(app.GetRunner()->EvaluateTriggers)) << "turn ends evaluate parked messages";
      for (const char* tool : {"subagent", "task_set_title", "project_info", "project_tasks", "request_scope"})
        EXPECT_TRUE(Has(app, tool)) << tool;
    }

    web::TestClient client(web);
    auto res = client.Get("/api/agents/ping");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"result":true,"data":"agents","code":0})");
  }
}

// A store that does not open fails the app; nothing is mounted.
// With the program's scheduler the set-up stores both nightly purges; the
// next start of the program finds them and creates nothing.
TEST_F(SetupTest, TheNightlyPurgesAreStoredOnceAcrossStarts) {
  global::Installed<scheduler::State> sched = scheduler::InstallState();
  scheduler::Scheduler* s = scheduler::InitMain({.workers = 1});
  ASSERT_NE(s, nullptr);
  const auto purges = [&] {
    std::map<std::string, std::string> out;
    auto tasks = s->ListTasks();
    EXPECT_TRUE(tasks.ok());
    if (tasks.ok())
      for (const auto& t : *tasks)
        if (t.ID == "agent-session-purge" || t.ID == "aichat-auto-purge") out[t.ID] = t.CronPattern;
    return out;
  };
  const std::map<std::string, std::string> want = {{"agent-session-purge", "30 2 * * *"},
                                                   {"aichat-auto-purge", "0 2 * * *"}};
  {
    agents::AgentsApp app;
    ASSERT_FALSE(app.SetupWith(store_));
    EXPECT_EQ(purges(), want);
  }
  auto count = db::MainDB().Query("SELECT COUNT(*) FROM tasks");
  ASSERT_TRUE(count.ok());
  scheduler::EndMain();
  sched.Reset();
  // The next start: a new scheduler over the same tables.
  sched = scheduler::InstallState();
  s = scheduler::InitMain({.workers = 1});
  ASSERT_NE(s, nullptr);
  ASSERT_FALSE(scheduler::LoadMainTasks());
  logging::Capture log;
  agents::AgentsApp again;
  ASSERT_FALSE(again.SetupWith(store_));
  EXPECT_EQ(purges(), want);
  auto after = db::MainDB().Query("SELECT COUNT(*) FROM tasks");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->rows[0][0].Int(), count->rows[0][0].Int());
  EXPECT_FALSE(log.Contains(Level::kWarn, "purge")) << log.Text();
  scheduler::EndMain();
}

TEST_F(SetupTest, IdentityAndNavigation) {
  agents::AgentsApp app;
  EXPECT_EQ(app.ID(), "brimel_agents");
  EXPECT_EQ(app.ApiPrefix(), "agents");
  EXPECT_EQ(app.Name(), "Agents");
  EXPECT_EQ(app.Icon(), "robot-excited");
  EXPECT_EQ(app.Version(), "0.1.0");
  EXPECT_EQ(app.Description(), "AI agent harness: event-sourced sessions, guarded tools, and approvals.");
  EXPECT_EQ(app.CatalogSlug(), "");
  ASSERT_TRUE(app.CmdPalette().has_value());
  EXPECT_TRUE(app.CmdPalette()->empty());
  EXPECT_FALSE(app.Author().empty());
  std::vector<std::string> nav;
  for (std::uint64_t user : {1, 2}) {
    nav.clear();
    for (const auto& e : app.AppNav(user))
      nav.push_back(e.Label + " " + e.Path + " " + e.Icon + (e.Default ? " *" : ""));
    EXPECT_EQ(nav, (std::vector<std::string>{"Tasks /tasks checkbox-outline *", "MCP /mcp plugin", "Tools /tools widgets",
                                             "Library /library notes", "Settings /settings settings"}));
  }
  EXPECT_EQ(app.GetRunner(), nullptr) << "nothing exists before set-up";
}

// A task's machine: six tools with the flag while the machine exists, none
// once it is gone (also for the run's tool set and the backend answer).
TEST_F(SetupTest, RemoteToolsFollowTheMachineOfTheWorkspace) {
  auto secret = enc::GenerateEncryptionSecret();
  ASSERT_TRUE(secret.ok());
  ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
  agents::AgentsApp app;
  ASSERT_FALSE(app.SetupWith(store_));
  agents::Store& store = *app.GetStore();
  const context::Context ctx;
  auto m = store.CreateMachine(ctx, 4, "box", "127.0.0.1", 1, "dev", "KEY TEXT");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  auto p = store.CreateProject(ctx, 4, "proj", {}, {});
  ASSERT_TRUE(p.ok());
  auto far = store.CreateWorkspace(ctx, 4, p->ID, "far", "/home/dev/proj", m->ID);
  ASSERT_TRUE(far.ok()) << far.error().Text();
  auto near = store.CreateWorkspace(ctx, 4, p->ID, "near", dir_ / "near", "");
  ASSERT_TRUE(near.ok());
  agents::Session task{.ProjectID = p->ID, .WorkspaceID = far->ID, .UserID = 4};
  const auto sources = [](const agents::ToolList& list) {
    std::map<std::string, std::string> out;
    for (const auto& t : list) out[t->Name()] = agents::ToolGroup(*t);
    return out;
  };

  auto [tools, remote] = app.RemoteTools(task);
  EXPECT_TRUE(remote);
  EXPECT_EQ(sources(tools), (std::map<std::string, std::string>{{"edit", "remote"},
                                                                {"glob", "remote"},
                                                                {"grep", "remote"},
                                                                {"read", "remote"},
                                                                {"shell", "shell"},
                                                                {"write", "remote"}}));
  auto set = agents::AssembleRunTools(ctx, app.RunToolSources(), task, {}, 4);
  EXPECT_EQ(sources(set.tools).at("read"), "remote");
  EXPECT_EQ(app.ExecInfo(ctx, 4, far->ID)["backend"], "remote-helper");
  EXPECT_EQ(app.ExecInfo(ctx, 4, far->ID)["machine"], "box");
  // Another user's workspace, a local one, no workspace: the local answer.
  EXPECT_FALSE(app.RemoteTools({.WorkspaceID = far->ID, .UserID = 5}).second);
  EXPECT_FALSE(app.RemoteTools({.WorkspaceID = near->ID, .UserID = 4}).second);
  EXPECT_FALSE(app.RemoteTools({.UserID = 4}).second);
  EXPECT_FALSE(app.ExecInfo(ctx, 5, far->ID).contains("machine"));

  // The machine row goes (the store refuses while a workspace names it).
  // Once in CI this delete failed at once under load (cause not found); it
  // is the fixture's step, not the behaviour under test, so a refused
  // delete is tried again for up to a second and its error shown.
  auto deleted = store.DB().Exec("DELETE FROM agent_machines WHERE id = ?", {m->ID});
  for (int i = 0; i < 50 && !deleted.ok(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    deleted = store.DB().Exec("DELETE FROM agent_machines WHERE id = ?", {m->ID});
  }
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text();
  auto gone = app.RemoteTools(task);
  EXPECT_FALSE(gone.second);
  EXPECT_TRUE(gone.first.empty());
  auto local = agents::AssembleRunTools(ctx, app.RunToolSources(), task, {}, 4);
  EXPECT_EQ(sources(local.tools).at("read"), "builtin");
  EXPECT_EQ(app.ExecInfo(ctx, 4, far->ID).dump(), app.ExecInfo().dump());
}

// ---- notifications ----

// A service of the registry that keeps what it was sent: a text channel
// (a webhook is handed one JSON body instead).
class CaptureService final : public notifications::Service {
 public:
  CaptureService(std::uint64_t id, std::uint64_t user, bool fail = false) : id_(id), user_(user), fail_(fail) {}
  std::uint64_t GetID() const override { return id_; }
  std::string GetType() const override { return "ntfy"; }
  std::uint64_t GetUserID() const override { return user_; }
  bool IsEnabled() const override { return true; }
  std::string Label() const override { return "capture"; }
  global::Error Send(const std::string& title, const std::string& message, const std::string& rcpt) override {
    std::lock_guard lock(mu_);
    sent_.push_back(title + "|" + message + "|" + rcpt);
    return fail_ ? global::Error::New("peer said no") : global::Error();
  }
  global::Error Shutdown() override { return {}; }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  std::uint64_t id_, user_;
  bool fail_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

class NotifyTest : public SetupTest {
 protected:
  void SetUp() override {
    SetupTest::SetUp();
    // Users 1 and 2 with their rows of the per-user settings.
    db::DB h = db::MainDB();
    for (const std::string name : {"ann", "bob"}) {
      types::User u;
      u.Email = name + "@example.org";
      u.Username = name;
      u.Active = true;
      ASSERT_FALSE(h.Insert(u));
    }
    agents::DeclareSettings();
    mine_ = std::make_shared<CaptureService>(8, 1);
    theirs_ = std::make_shared<CaptureService>(9, 2);
    broken_ = std::make_shared<CaptureService>(10, 1, true);
    notifications::DefaultRegistry().Set(8, mine_);
    notifications::DefaultRegistry().Set(9, theirs_);
    notifications::DefaultRegistry().Set(10, broken_);
  }
  global::Installed<notifications::ServiceRegistry> services_ = notifications::InstallRegistry();
  global::Installed<notifications::EndpointState> endpoints_ = notifications::InstallEndpointState();
  std::shared_ptr<CaptureService> mine_, theirs_, broken_;
};

TEST_F(NotifyTest, TheOwnersServiceAndSwitchesDecideEachSend) {
  struct Case {
    std::string name;
    std::string service;
    bool on_completion = true, on_needs_answer = true;
    std::string kind = "completion";
    std::string title = "Agent finished: t1";
    std::vector<std::string> mine, theirs, broken;
    Level level = Level::kInfo;
    std::string line;  // "" for no line of the agents
  };
  const std::vector<Case> cases = {
      {.name = "empty id sends nothing, logs nothing", .service = ""},
      {.name = "id with spaces", .service = " 8 ", .mine = {"Agent finished: t1|Run done (completed)|"}},
      {.name = "needs answer", .service = "8", .kind = "needs-answer", .title = "Agent needs your answer",
       .mine = {"Agent needs your answer|Run done (completed)|"}},
      {.name = "title rendered over the data", .service = "8", .title = "{{.kind}} of {{.sessionID}}\\nend",
       .mine = {"completion of t1\nend|Run done (completed)|"}},
      {.name = "not a number", .service = "8x", .level = Level::kError,
       .line = "[agents] notify.serviceID \"8x\" is not a service id"},
      {.name = "negative", .service = "-8", .level = Level::kError,
       .line = "[agents] notify.serviceID \"-8\" is not a service id"},
      {.name = "completion switched off", .service = "8", .on_completion = false},
      {.name = "needs answer still on", .service = "8", .on_completion = false, .kind = "needs-answer",
       .mine = {"Agent finished: t1|Run done (completed)|"}},
      {.name = "needs answer switched off", .service = "8", .on_needs_answer = false, .kind = "needs-answer"},
      {.name = "another kind", .service = "8", .kind = "progress"},
      {.name = "another user's service", .service = "9", .level = Level::kWarn,
       .line = "[agents] notification service 9 not owned by user 1 — dropped"},
      {.name = "no such service", .service = "99", .level = Level::kError,
       .line = "[agents] notification service 99 "},
      {.name = "the send fails", .service = "10", .broken = {"Agent finished: t1|Run done (completed)|"},
       .level = Level::kError, .line = "[agents] notification send: peer said no"},
  };
  const agents::Notifier notifier(Cfg());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(Cfg().Set(1, agents::kNotifyServiceID, c.service));
    ASSERT_FALSE(Cfg().Set(1, agents::kNotifyOnCompletion, c.on_completion));
    ASSERT_FALSE(Cfg().Set(1, agents::kNotifyOnNeedsAnswer, c.on_needs_answer));
    const std::size_t mine = mine_->Sent().size(), theirs = theirs_->Sent().size(), broken = broken_->Sent().size();
    logging::Capture log;
    notifier.Send(context::Background(), 1, "t1", c.kind, c.title, "Run done (completed)");
    const auto tail = [](std::vector<std::string> v, std::size_t from) {
      return std::vector<std::string>(v.begin() + static_cast<std::ptrdiff_t>(from), v.end());
    };
    EXPECT_EQ(tail(mine_->Sent(), mine), c.mine);
    EXPECT_EQ(tail(theirs_->Sent(), theirs), c.theirs);
    EXPECT_EQ(tail(broken_->Sent(), broken), c.broken);
    if (c.line.empty()) {
      EXPECT_EQ(log.Text().find("[agents]"), std::string::npos) << log.Text();
    } else {
      EXPECT_TRUE(log.Contains(c.level, c.line)) << log.Text();
    }
  }
}

// python3's http.server on loopback, each request's method and path
// appended to a file.
class HookPeer {
 public:
  explicit HookPeer(const std::string& dir) : log_(dir + "/hooks.log"), port_file_(dir + "/port") {
    const std::string script = dir + "/hook.py";
    std::ofstream(script) << R"(import http.server, sys
log, port_file = sys.argv[1], sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f:
            f.write("GET " + self.path + "\n")
        self.send_response(204)
        self.end_headers()
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
        with open(log, "a") as f:
            f.write("POST " + self.path + " " + self.headers.get("Content-Type", "") + " " + body + "\n")
        self.send_response(204)
        self.end_headers()
    def log_message(self, *a):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
with open(port_file + ".tmp", "w") as f:
    f.write(str(s.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
s.serve_forever()
)";
    std::vector<std::string> args = {"/usr/bin/python3", script, log_, port_file_};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The peer keeps none of the test's output descriptors open.
    posix_spawn_file_actions_t files;
    ::posix_spawn_file_actions_init(&files);
    ::posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&files);
    testsupport::WaitUntil([&] { return std::ifstream(port_file_).good(); });
    std::ifstream(port_file_) >> port_;
  }
  ~HookPeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }
  std::vector<std::string> Requests() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string log_, port_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Scripted runs of the app's runner: the finished run and the approval it
// waits for reach the owner's service, and through a webhook the peer.
TEST_F(NotifyTest, RunsNotifyTheOwnerThroughTheRunnersCallback) {
  global::Installed<aiproviders::registry::State> providers = aiproviders::registry::InstallState();
  agents::scripted::Register();
  agents::AgentsApp app;
  ASSERT_FALSE(app.SetupWith(store_));
  agents::Runner* runner = app.GetRunner();
  ASSERT_NE(runner, nullptr);
  ASSERT_TRUE(runner->Notify);
  // The test's connections play scripts; everything else is the app's.
  runner->LoadConnection = [](std::uint64_t id) -> global::Result<agents::RunConnection> {
    return agents::RunConnection{
        .ID = id, .UserID = 1, .Service = "scripted", .Config = {{"script", "n" + std::to_string(id)}}};
  };
  std::mutex mu;
  std::vector<std::string> confirms;
  runner->BrowserPush = [&](std::uint64_t, const std::string& event, const json::Value& data) {
    std::lock_guard lock(mu);
    if (event == "agents-confirm-requested") confirms.push_back(data["confirmID"].get<std::string>());
  };
  // A tool that asks, so that the second run waits for an answer.
  class Asking final : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
   public:
    std::string Name() const override { return "asking"; }
    std::string Description() const override { return "asks"; }
    std::string InputSchema() const override { return R"({"type":"object"})"; }
    bool IsConcurrencySafe() const override { return true; }
    agentcore::PolicyMode DefaultPolicy() const override { return "ask"; }
    global::Result<agentcore::ToolResult> Execute(const context::Context&,
                                                  const agentcore::ToolRequest&) const override {
      return agentcore::ToolResult{.Text = "asked"};
    }
  };
  const_cast<agentcore::Registry&>(app.Tools()).Register(std::make_shared<Asking>());

  const context::Context ctx;
  const auto task = [&](std::uint64_t conn, std::vector<agents::scripted::Step> steps) {
    agents::scripted::Define("n" + std::to_string(conn), std::move(steps));
    agents::Session s{.UserID = 1, .Model = "m", .ConnectionID = conn};
    EXPECT_FALSE(app.GetStore()->CreateSession(ctx, s));
    return s.ID;
  };
  const auto run = [&](const std::string& id, bool answer) {
    ASSERT_FALSE(runner->SendMessage(ctx, 1, id, "go", 0, "", ""));
    if (answer) {
      std::string cid;
      ASSERT_TRUE(testsupport::WaitUntil([&] {
        std::lock_guard lock(mu);
        if (!confirms.empty()) cid = confirms.back();
        confirms.clear();
        return !cid.empty();
      }));
      ASSERT_TRUE(testsupport::WaitUntil([&] { return runner->Gate().Resolve(cid, 1, agentcore::kAllowedOnce); }));
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !runner->IsRunning(id); }));
  };
  const agents::scripted::Step done{.chunks = {"ok"}};
  const agents::scripted::Step ask{.calls = {{.id = "c1", .name = "asking", .arguments = "{}"}}};

  ASSERT_FALSE(Cfg().Set(1, agents::kNotifyServiceID, std::string("8")));
  const std::string plain = task(1, {done});
  run(plain, false);
  const std::string asking = task(2, {ask, done});
  run(asking, true);
  EXPECT_EQ(mine_->Sent(),
            (std::vector<std::string>{
                "Agent finished: " + plain + "|Run done (completed)|",
                "Agent needs your answer|Tool 'asking' is waiting for approval in session " + asking + "|",
                "Agent finished: " + asking + "|Run done (completed)|"}));

  // Through a webhook to the peer: one call per notice.
  HookPeer peer(dir_.Path());
  ASSERT_GT(peer.Port(), 0);
  auto loopback = httpclient::InstallAddressPolicy(std::vector<std::string>{"127.0.0.1"});
  auto hook = notifications::webhook::NewFromConnection(
      {.ID = 11, .Label = "hook", .Type = "webhook",
       .Config = {{"url", "http://127.0.0.1:" + std::to_string(peer.Port()) + "/agents"}, {"method", "GET"}},
       .UserID = 1, .Enabled = true});
  ASSERT_TRUE(hook.ok()) << hook.error().Text();
  notifications::DefaultRegistry().Set(11, *hook);
  ASSERT_FALSE(Cfg().Set(1, agents::kNotifyServiceID, std::string("11")));
  logging::Capture log;
  run(task(3, {ask, done}), true);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return peer.Requests().size() == 2; }));
  EXPECT_EQ(peer.Requests(), (std::vector<std::string>{"GET /agents", "GET /agents"}));
  EXPECT_EQ(log.Text().find("notification send"), std::string::npos) << log.Text();

  // A POST hook takes a JSON body only: the notice goes as one object with
  // its title, its text, the task and the kind.
  auto post = notifications::webhook::NewFromConnection(
      {.ID = 12, .Label = "post hook", .Type = "webhook",
       .Config = {{"url", "http://127.0.0.1:" + std::to_string(peer.Port()) + "/posted"}, {"method", "POST"}},
       .UserID = 1, .Enabled = true});
  ASSERT_TRUE(post.ok()) << post.error().Text();
  notifications::DefaultRegistry().Set(12, *post);
  ASSERT_FALSE(Cfg().Set(1, agents::kNotifyServiceID, std::string("12")));
  logging::Capture posted_log;
  const std::string posted = task(4, {done});
  run(posted, false);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return peer.Requests().size() == 3; })) << posted_log.Text();
  const std::string prefix = "POST /posted application/json ";
  const std::string line = peer.Requests()[2];
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  const json::Value body = json::Value::parse(line.substr(prefix.size()), nullptr, false);
  ASSERT_TRUE(body.is_object()) << line;
  EXPECT_EQ(body.value("kind", ""), "completion") << line;
  EXPECT_EQ(body.value("message", ""), "Run done (completed)") << line;
  EXPECT_EQ(body.value("sessionID", ""), posted) << line;
  EXPECT_EQ(body.value("title", ""), "Agent finished: " + posted) << line;
  EXPECT_EQ(posted_log.Text().find("notification send"), std::string::npos) << posted_log.Text();
}

// The app's runner works in the task's workspace and records what its file
// tools change, with the call that changed it.
TEST_F(NotifyTest, ARunsWriteLandsInTheWorkspaceAndIsRecorded) {
  // No workspace lies inside the server's data directory.
  files::SetAppDataBaseDir(dir_ / "data");
  global::Installed<aiproviders::registry::State> providers = aiproviders::registry::InstallState();
  agents::scripted::Register();
  agents::AgentsApp app;
  ASSERT_FALSE(app.SetupWith(store_));
  agents::Runner* runner = app.GetRunner();
  ASSERT_NE(runner, nullptr);
  runner->LoadConnection = [](std::uint64_t id) -> global::Result<agents::RunConnection> {
    return agents::RunConnection{.ID = id, .UserID = 1, .Service = "scripted", .Config = {{"script", "w"}}};
  };
  std::mutex mu;
  std::string cid;
  runner->BrowserPush = [&](std::uint64_t, const std::string& event, const json::Value& data) {
    std::lock_guard lock(mu);
    if (event == "agents-confirm-requested") cid = data["confirmID"].get<std::string>();
  };
  const context::Context ctx;
  agents::Store& store = *app.GetStore();
  auto p = store.CreateProject(ctx, 1, "proj", {}, {});
  ASSERT_TRUE(p.ok());
  const std::string root = dir_ / "ws";
  ASSERT_TRUE(std::filesystem::create_directories(root));
  auto w = store.CreateWorkspace(ctx, 1, p->ID, "ws", root, "");
  ASSERT_TRUE(w.ok()) << w.error().Text();
  agents::scripted::Define(
      "w", {{.calls = {{.id = "c1", .name = "write", .arguments = R"({"path":"notes.txt","content":"hello"})"}}},
            {.chunks = {"done"}}});
  agents::Session s{.ProjectID = p->ID, .WorkspaceID = w->ID, .UserID = 1, .Model = "m", .ConnectionID = 5};
  ASSERT_FALSE(store.CreateSession(ctx, s));
  ASSERT_FALSE(runner->SendMessage(ctx, 1, s.ID, "write it", 0, "", ""));
  std::string id;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    std::lock_guard lock(mu);
    id = cid;
    return !id.empty();
  }));
  ASSERT_TRUE(runner->Gate().Resolve(id, 1, agentcore::kAllowedOnce));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !runner->IsRunning(s.ID); }));

  std::ifstream in(root + "/notes.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string events;
  if (auto log = store.ReadBySession(ctx, s.ID, 0, 0); log.ok())
    for (const auto& e : *log) events += e.Type + " " + e.Data + "\n";
  EXPECT_EQ(text, "hello") << events;
  auto rows = store.DB().Query("SELECT tool, path, call_id FROM agent_file_changes WHERE session_id = ?", {s.ID});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0][0].Text(), "write");
  EXPECT_EQ(rows->rows[0][1].Text(), "notes.txt");
  EXPECT_EQ(rows->rows[0][2].Text(), "c1");
}

}  // namespace
