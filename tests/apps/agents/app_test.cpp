// The agents app's shell: the tools it registers from its own store, the
// shell backend its settings choose, the sandbox mode and network settings,
// the to-do push, session deletion, the end of a run and the store errors'
// replies.

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "apps/agents/agents.hpp"
#include "apps/agents/fake_engine.hpp"
#include "apps/agents/tools/remote_fs.hpp"
#include "conf/conf_fixture.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "enc/enc.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "global/logging.hpp"
#include "support/temp_dir.hpp"
#include "types/types.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

namespace exec = agents::exec;

class AgentsAppTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_, ws_;
  global::Installed<db::MainState> main_db_ = db::InstallMainState();
  global::Installed<events::Bus> bus_ = events::InstallBus();
  global::Installed<conf::internal::Registry> settings_ = conf::InstallState();

  void SetUp() override {
    ASSERT_FALSE(db::LoadMainDB(db::GetDialect("sqlite", dir_ / "main.db")));
    conftest::UseSecret("agents-app-test");
    db::DB h = db::MainDB();
    db::EnsureTable<types::User>(&h);
    conf::Init();
    conf::SetupSettings();
    files::SetAppDataBaseDir(dir_.Path());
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
  std::vector<std::string> Names(const agents::AgentsApp& app) {
    std::vector<std::string> out;
    for (const auto& t : app.Tools().List()) out.push_back(t->Name());
    return out;
  }

  db::DB store_;
};

TEST_F(AgentsAppTest, BackendChoiceDecidesTheShellTool) {
  // With the run's delegation and task tools, and the download-link tool
  // ("share.enabled" is on by default).
  const std::vector<std::string> base = {"create_download_link", "edit", "glob", "grep", "http_fetch",
                                         "project_info",  "project_tasks", "read",    "request_scope",
                                         "spill",         "subagent",      "task_set_title", "todo",
                                         "write"};
  struct Case {
    std::string backend;
    bool shell;
  };
  const bool landlock = exec::ProbeABI().ok() && *exec::ProbeABI() > 0;
  // No engine listens here, whatever the machine runs.
  ASSERT_FALSE(Cfg().Set(0, agents::kExecContainerSocket, dir_ / "no-engine.sock"));
  for (const Case& c : std::vector<Case>{{"", false},
                                         {"bogus", false},
                                         {"container", false},
                                         {" native ", landlock},
                                         {"auto", landlock}}) {
    SCOPED_TRACE("backend " + c.backend);
    ASSERT_FALSE(Cfg().Set(0, agents::kExecBackend, c.backend));
    agents::AgentsApp app;
    ASSERT_FALSE(app.SetupWith(store_));
    std::vector<std::string> want = base;
    if (c.shell) want.insert(std::upper_bound(want.begin(), want.end(), std::string("shell")), "shell");
    EXPECT_EQ(Names(app), want);
    EXPECT_EQ(app.ExecProvider() != nullptr, c.shell);
    app.OnRunEnd("s1");  // nothing held; must not fail either way
  }
}

TEST_F(AgentsAppTest, ContainerBackendPingsItsEngineAndServesTheShell) {
  // The container settings: trimmed, with their defaults when empty.
  const std::string me = std::to_string(::getuid()) + ":" + std::to_string(::getgid());
  EXPECT_EQ(agents::ExecSocket(), "/var/run/docker.sock");
  EXPECT_EQ(agents::ExecImage(), "debian:stable-slim");
  EXPECT_EQ(agents::ExecUser(), me);
  ASSERT_FALSE(Cfg().Set(0, agents::kExecContainerSocket, std::string("  ")));
  ASSERT_FALSE(Cfg().Set(0, agents::kExecContainerImage, std::string(" busybox:latest ")));
  ASSERT_FALSE(Cfg().Set(0, agents::kExecContainerUser, std::string(" 1234:5678 ")));
  EXPECT_EQ(agents::ExecSocket(), "/var/run/docker.sock");
  EXPECT_EQ(agents::ExecImage(), "busybox:latest");
  EXPECT_EQ(agents::ExecUser(), "1234:5678");
  ASSERT_FALSE(Cfg().Set(0, agents::kExecContainerUser, std::string("")));

  testsupport::FakeEngine engine(dir_ / "engine.sock");
  ASSERT_TRUE(engine.Listening());
  engine.SetScript([](const std::vector<std::string>&) {
    return testsupport::FakeEngine::Script{.stream = testsupport::Frame(1, "inside\n")};
  });
  struct Case {
    std::string socket, network;
    bool shell;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {" " + engine.Path() + " ", "false", true,
            "[agents] container exec backend ready (image=busybox:latest, network=none)"},
           {engine.Path(), "true", true, "[agents] container exec backend ready (image=busybox:latest, network=bridge)"},
           {dir_ / "nothing.sock", "false", false,
            "[agents] container backend configured but unreachable — shell tool disabled: exec backend unavailable: "}}) {
    SCOPED_TRACE(c.socket);
    ASSERT_FALSE(Cfg().Set(0, agents::kExecBackend, std::string("container")));
    ASSERT_FALSE(Cfg().Set(0, agents::kExecContainerSocket, c.socket));
    ASSERT_FALSE(Cfg().Set(0, agents::kExecNetwork, c.network));
    logging::Capture log;
    agents::AgentsApp app;
    ASSERT_FALSE(app.SetupWith(store_));
    EXPECT_TRUE(log.Contains(c.shell ? logging::Level::kInfo : logging::Level::kWarn, c.line)) << log.Text();
    const auto names = Names(app);
    EXPECT_EQ(std::count(names.begin(), names.end(), "shell"), c.shell ? 1 : 0);
    auto prov = app.ExecProvider();
    ASSERT_EQ(prov != nullptr, c.shell);
    if (!prov) continue;
    EXPECT_EQ(prov->Name(), "container");
    // A workspace outside the data directory: that one is never mounted.
    auto r = prov->Run(context::Background(), {.SessionID = "s1", .Cwd = ws_.Path(), .Argv = {"true"},
                                               .Mode = exec::kWorkspaceWrite, .Binds = {ws_.Path()}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Output, "inside\n");
    const auto seen = engine.Requests();
    auto create = std::find_if(seen.begin(), seen.end(),
                               [](const auto& q) { return q.target.find("/containers/create") != std::string::npos; });
    ASSERT_NE(create, seen.end());
    const auto body = nlohmann::json::parse(create->body);
    EXPECT_EQ(body["Image"], "busybox:latest");
    EXPECT_EQ(body["User"], me);
    // The end of the run removes the session's container.
    EXPECT_EQ(engine.Containers().size(), 1u);
    app.OnRunEnd("s1");
    EXPECT_TRUE(engine.Containers().empty());
    engine.ClearRequests();
  }
}

TEST_F(AgentsAppTest, FetchAllowListIsReadAtSetUp) {
  ASSERT_FALSE(Cfg().Set(0, agents::kHttpFetchAllowedUrls, std::string(" https://a.example/docs/* ,, https://b.example ")));
  agents::AgentsApp app;
  ASSERT_FALSE(app.SetupWith(store_));
  ASSERT_NE(app.HTTPFetch(), nullptr);
  auto [tool, found] = app.Tools().Get("http_fetch");
  ASSERT_TRUE(found);
  EXPECT_EQ(tool.get(), app.HTTPFetch().get()) << "the registered tool is the handle user scripts call";
  const auto& fetch = *app.HTTPFetch();
  EXPECT_EQ(fetch.PolicyFor(R"({"url":"https://a.example/docs/x"})"), "auto");
  EXPECT_EQ(fetch.PolicyFor(R"({"url":"https://b.example/"})"), "auto");
  EXPECT_EQ(fetch.PolicyFor(R"({"url":"https://b.example/other"})"), "ask");
  EXPECT_EQ(fetch.PolicyFor(R"({"url":"https://c.example/"})"), "ask");
  // A later change waits for the next start.
  ASSERT_FALSE(Cfg().Set(0, agents::kHttpFetchAllowedUrls, std::string("https://c.example")));
  EXPECT_EQ(fetch.PolicyFor(R"({"url":"https://c.example/"})"), "ask");
  EXPECT_EQ(fetch.Client().Options().timeout, std::chrono::seconds(30));
  EXPECT_TRUE(fetch.Client().Options().public_addresses_only);
}

TEST_F(AgentsAppTest, WebSearchIsBuiltAtSetUpOnlyWhenEnabled) {
  struct Case {
    bool enabled;
    std::string brave, tavily;  // the settings; the environment has a Tavily key only
    std::vector<std::string> providers;
  };
  ASSERT_EQ(setenv("TAVILY_API_KEY", "from-env", 1), 0);
  unsetenv("BRAVE_API_KEY");
  for (const Case& c : std::vector<Case>{
           {false, "b", "t", {}},
           {true, "  ", "", {"tavily", "keyless"}},
           {true, " b ", "", {"brave", "tavily", "keyless"}},
           {true, "b", "t", {"brave", "tavily", "keyless"}},
       }) {
    SCOPED_TRACE(c.brave + "/" + c.tavily);
    ASSERT_FALSE(Cfg().Set(0, agents::kWebSearchEnabled, c.enabled));
    ASSERT_FALSE(Cfg().Set(0, agents::kWebSearchBraveKey, c.brave));
    ASSERT_FALSE(Cfg().Set(0, agents::kWebSearchTavilyKey, c.tavily));
    agents::AgentsApp app;
    ASSERT_FALSE(app.SetupWith(store_));
    auto [tool, found] = app.Tools().Get("web_search");
    EXPECT_EQ(found, c.enabled);
    EXPECT_EQ(app.WebSearch() != nullptr, c.enabled);
    if (!c.enabled) continue;
    std::vector<std::string> ids;
    for (const auto& p : app.WebSearch()->Providers()) ids.push_back(p->ID());
    EXPECT_EQ(ids, c.providers);
    const auto* ws = dynamic_cast<const agents::tools::WebSearchTool*>(tool.get());
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(ws->Engine().get(), app.WebSearch().get());
  }
  unsetenv("TAVILY_API_KEY");
  ASSERT_FALSE(Cfg().Set(0, agents::kWebSearchEnabled, false));
}

TEST_F(AgentsAppTest, OnlyAdministratorsWriteTheGlobalSettingsAndKeysAreSealed) {
  for (const conf::Setting& s : agents::SettingDefinitions()) {
    SCOPED_TRACE(s.Key);
    const bool listed = std::find(std::begin(agents::kAdminWriteKeys), std::end(agents::kAdminWriteKeys), s.Key) !=
                        std::end(agents::kAdminWriteKeys);
    EXPECT_EQ(Cfg().RequiresAdminWrite(s.Key), !s.IsUserSpecific || listed);
  }
  EXPECT_TRUE(Cfg().RequiresAdminWrite(agents::kMcpServers.name)) << "per user, yet written by administrators only";
  for (const std::string_view key : {agents::kWebSearchBraveKey.name, agents::kWebSearchTavilyKey.name,
                                     agents::kMcpServers.name}) {
    SCOPED_TRACE(std::string(key));
    EXPECT_TRUE(conf::IsEncrypted(std::string(agents::kAppID) + "." + std::string(key)));
  }
  EXPECT_FALSE(conf::IsEncrypted(std::string(agents::kAppID) + "." + std::string(agents::kExecBackend.name)));
}

TEST_F(AgentsAppTest, TheSchemaIsDeclaredInOrderAndUpgradesKeepValues) {
  // key, version, flags: R restart, A advanced, H hidden, C sealed, U per
  // user, W administrators only.
  struct Row {
    std::string key;
    int version;
    std::string flags;
  };
  const std::vector<Row> want = {
      {"exec.backend", 3, "RW"}, {"httpFetch.allowedUrls", 1, "W"}, {"webSearch.enabled", 1, "RW"},
      {"webSearch.braveKey", 1, "RCW"}, {"webSearch.tavilyKey", 1, "RCW"}, {"fsBrowse.mode", 3, "W"},
      {"fsBrowse.baseDir", 2, "W"}, {"exec.network", 1, "RW"}, {"exec.container.socket", 1, "HW"},
      {"exec.container.image", 1, "RAW"}, {"exec.container.user", 1, "RAW"}, {"exec.defaultMode", 1, "W"},
      {"exec.allowYolo", 2, "W"}, {"memory.cards", 0, "U"}, {"memory.v1Imported", 0, "HW"},
      {"aichat.migrated", 0, "HW"}, {"mcp.servers", 0, "HCUW"}, {"acp.agents", 0, "W"},
      {"acp.allowNonAdmins", 0, "W"}, {"composer.sandbox", 0, "HU"}, {"composer.approvals", 0, "HU"},
      {"general.defaultConnection", 0, "U"}, {"composer.connection", 0, "HU"}, {"composer.model", 0, "HU"},
      {"composer.thinking", 0, "HU"}, {"rail.splitterWidth", 0, "HU"}, {"runview.messageSplitter", 0, "HU"},
      {"rail.collapsed", 0, "HU"}, {"mobile.ui", 0, "HU"}, {"rail.wsCollapsed", 0, "HU"},
      {"tools.policies", 0, "HU"}, {"tools.groupPolicies", 0, "HU"}, {"rail.taskCollapsed", 0, "HU"},
      {"rail.visibleProjects", 0, "HU"}, {"rail.projectsOrder", 0, "HU"}, {"tools.disabled", 0, "HU"},
      {"search.mode", 0, "HU"}, {"notify.serviceID", 0, "U"}, {"notify.onNeedsAnswer", 0, "U"},
      {"notify.onCompletion", 0, "U"}, {"share.enabled", 0, "RW"}, {"share.publicBaseUrl", 0, "W"},
      {"share.defaultTtl", 0, "W"}, {"share.maxTtl", 0, "W"}, {"share.maxFileMiB", 0, "W"},
      {"share.quotaMiB", 0, "W"}, {"remote.helperAutoInstall", 0, "W"},
  };
  const auto defs = agents::SettingDefinitions();
  ASSERT_EQ(defs.size(), 47u);
  ASSERT_EQ(want.size(), 47u);
  for (std::size_t i = 0; i < defs.size(); ++i) {
    const conf::Setting& d = defs[i];
    SCOPED_TRACE(d.Key);
    std::string flags;
    if (d.RequiresRestart) flags += "R";
    if (d.Advanced) flags += "A";
    if (d.HideFromSettingsUI) flags += "H";
    if (d.Confidential && d.Encrypted) flags += "C";
    if (d.IsUserSpecific) flags += "U";
    if (Cfg().RequiresAdminWrite(d.Key)) flags += "W";
    EXPECT_EQ(d.Key, want[i].key);
    EXPECT_EQ(d.Version, want[i].version);
    EXPECT_EQ(flags, want[i].flags);
    EXPECT_EQ(d.Value, d.DefaultValue) << "declared with its default as value";
    EXPECT_FALSE(d.Label.empty());
    EXPECT_EQ(d.Subcategory.empty(), i >= 13) << "definitions 14 on have no subcategory";
  }
  // Safe form: the per-user MCP configurations carry headers and
  // environment values, so they are sealed like the search keys.
  EXPECT_TRUE(conf::IsEncrypted("brimel_agents.mcp.servers"));
  EXPECT_EQ(defs[6].DefaultValue, std::string(std::getenv("HOME") ? agents::DefaultBrowseBaseDir() : ""));
  ASSERT_EQ(defs[6].Dependencies.size(), 1u);
  EXPECT_EQ(defs[6].Dependencies[0].Key, "brimel_agents.fsBrowse.mode");
  EXPECT_EQ(defs[6].Dependencies[0].Values, (std::vector<json::Value>{"base", "user"}));
  EXPECT_EQ(defs[0].Options.at("choices").size(), 4u);
  EXPECT_EQ(defs[0].Options.at("choices")[0].dump(), R"({"label":"Disabled — no shell tool","value":""})");
  EXPECT_EQ(defs[11].Options.at("choices")[2]["value"], "danger-full-access");
  EXPECT_EQ(defs[17].Options.at("multiline"), true);
  EXPECT_EQ(defs[25].DefaultValue.dump(), R"({"width":300})");

  // A fresh installation: no shell, no web search, full browse scope.
  EXPECT_EQ(Cfg().Get(0, agents::kExecBackend), "");
  EXPECT_FALSE(Cfg().Get(0, agents::kWebSearchEnabled));
  EXPECT_EQ(Cfg().Get(0, agents::kFsBrowseMode), "full");
  EXPECT_EQ(Cfg().Get(0, agents::kExecDefaultMode), "workspace-write");
  EXPECT_FALSE(Cfg().Get(0, agents::kExecAllowYolo));

  // Rows an older schema stored are upgraded and keep their values.
  db::DB h = db::MainDB();
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"brimel_agents.exec.backend", R"("native")"},
           {"brimel_agents.fsBrowse.mode", R"("base")"},
           {"brimel_agents.exec.allowYolo", "true"}})
    ASSERT_TRUE(h.Exec("UPDATE settings SET version = 1, value = ? WHERE \"key\" = ? AND user_id = 0", {value, key}).ok());
  agents::DeclareSettings();
  auto rows = h.Query("SELECT \"key\", version, value FROM settings WHERE \"key\" IN (?) ORDER BY \"key\"",
                      {std::vector<std::string>{"brimel_agents.exec.allowYolo", "brimel_agents.exec.backend",
                                                "brimel_agents.fsBrowse.mode"}});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ(rows->rows[0][1].Int(), 2);
  EXPECT_EQ(rows->rows[0][2].Text(), "true");
  EXPECT_EQ(rows->rows[1][1].Int(), 3);
  EXPECT_EQ(rows->rows[1][2].Text(), R"("native")");
  EXPECT_EQ(rows->rows[2][1].Int(), 3);
  EXPECT_EQ(rows->rows[2][2].Text(), R"("base")");
  auto globals = h.Query("SELECT COUNT(*) FROM settings WHERE \"key\" LIKE 'brimel_agents.%' AND user_id = 0");
  ASSERT_TRUE(globals.ok());
  EXPECT_EQ(globals->rows[0][0].Int(), 24) << "one row per global definition";

  // A user created after the start gets the per-user rows when the app is
  // enabled for them.
  types::User ann;
  ann.Email = "ann@example.org";
  ann.Username = "ann";
  ann.Active = true;
  ASSERT_FALSE(h.Insert(ann));
  auto count = [&] {
    auto r = h.Query("SELECT COUNT(*) FROM settings WHERE \"key\" LIKE 'brimel_agents.%' AND user_id = ?", {ann.ID});
    return r.ok() ? r->rows[0][0].Int() : -1;
  };
  EXPECT_EQ(count(), 0);
  agents::AgentsApp app;
  app.ChangedToEnabled(ann.ID);
  EXPECT_EQ(count(), 23);
  EXPECT_TRUE(Cfg().Get(ann.ID, agents::kMemoryCards));
  EXPECT_EQ(Cfg().Get(ann.ID, agents::kComposerThinking), "off");
}

TEST_F(AgentsAppTest, ModeAndNetworkFollowTheSettingsAtEveryCall) {
  struct Case {
    std::string mode;
    bool yolo;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"read-only", false, "read-only"},
                                         {" read-only ", false, "read-only"},
                                         {"danger-full-access", false, "workspace-write"},
                                         {"danger-full-access", true, "danger-full-access"},
                                         {"", true, "workspace-write"},
                                         {"weird", false, "workspace-write"}}) {
    SCOPED_TRACE(c.mode + (c.yolo ? " yolo" : ""));
    ASSERT_FALSE(Cfg().Set(0, agents::kExecDefaultMode, c.mode));
    ASSERT_FALSE(Cfg().Set(0, agents::kExecAllowYolo, c.yolo));
    EXPECT_EQ(agents::ExecMode(), c.want);
  }
  // An older installation's container network switch, read but no longer
  // declared by the app.
  conf::Setting legacy = conf::Define(std::string(agents::kExecContainerNetwork.name), conf::kTypeBool, false);
  legacy.Label = "Container network";
  legacy.Category = "Shell";
  Cfg().EnsureSettings({legacy});
  struct Net {
    std::string setting;
    bool container;
    bool want;
  };
  for (const Net& n : std::vector<Net>{
           {"true", false, true}, {"false", true, false}, {"", true, true}, {"maybe", false, false}}) {
    SCOPED_TRACE(n.setting);
    ASSERT_FALSE(Cfg().Set(0, agents::kExecNetwork, n.setting));
    ASSERT_FALSE(Cfg().Set(0, agents::kExecContainerNetwork, n.container));
    EXPECT_EQ(agents::ExecNetwork(), n.want);
  }
  ASSERT_FALSE(Cfg().Set(0, agents::kExecBackend, "native"));
  ASSERT_FALSE(Cfg().Set(0, agents::kExecDefaultMode, "read-only"));
  ASSERT_FALSE(Cfg().Set(0, agents::kExecAllowYolo, true));
  agents::AgentsApp app;
  EXPECT_EQ(app.ExecInfo().dump(), R"({"allowYolo":true,"backend":"native","mode":"read-only"})");
  EXPECT_EQ(app.ExecInfo("build-box").dump(),
            R"({"allowYolo":true,"backend":"remote-helper","machine":"build-box","mode":"read-only"})");
}

TEST_F(AgentsAppTest, TodoChangesPushTheWholeListAndDeletionCleansUp) {
  agents::AgentsApp app;
  ASSERT_FALSE(app.SetupWith(store_));
  std::vector<std::pair<std::string, std::string>> pushed;
  app.SetPush([&](const std::string& s, const std::string& event, const json::Value& data) {
    pushed.emplace_back(s + " " + event, data.dump());
  });
  auto [todo, found] = app.Tools().Get("todo");
  ASSERT_TRUE(found);
  agentcore::ToolRequest req;
  req.SessionID = "s1";
  req.Args = R"({"action":"add","content":"first"})";
  ASSERT_FALSE(todo->Execute(context::Background(), req)->IsError);
  req.Args = R"({"action":"add","content":"second","status":"done"})";
  ASSERT_FALSE(todo->Execute(context::Background(), req)->IsError);
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(pushed[1].first, "s1 agents-todos-updated");
  EXPECT_EQ(pushed[1].second,
            R"({"sessionID":"s1","todos":[{"content":"first","id":1,"status":"pending"},)"
            R"({"content":"second","id":2,"status":"done"}]})");

  const std::int64_t spill = app.Janitor()->Spill()->Put("s1", "long output\n");
  app.Janitor()->Tracker()->RecordRemote("s1", "k", 1, 1, "h");
  req.SessionID = "s2";
  req.Args = R"({"action":"add","content":"kept"})";
  ASSERT_FALSE(todo->Execute(context::Background(), req)->IsError);
  ASSERT_FALSE(app.GetStore()->DeleteSessions(context::Background(), {"s1"}));
  EXPECT_TRUE(app.SessionTodos("s1").empty());
  EXPECT_EQ(app.SessionTodos("s2").size(), 1u);
  EXPECT_FALSE(app.Janitor()->Spill()->Get("s1", spill).second) << "the hook released the spills";
  EXPECT_FALSE(app.Janitor()->Tracker()->Lookup("s1", "k").second);
}

TEST_F(AgentsAppTest, StoreErrorsAnswerWithTheirCodes) {
  web::App web;
  web.Get("/nf", [](web::Ctx& c) { agents::ReplyStoreErr(c, global::errs::kNotFound, "Session not found."); });
  web.Get("/bad", [](web::Ctx& c) {
    agents::ReplyStoreErr(c, global::Errorf("title too long: %w", agents::ErrInvalidInput), "unused");
  });
  web.Get("/db", [](web::Ctx& c) { agents::ReplyStoreErr(c, global::Error::New("disk I/O error"), "unused"); });
  web::TestClient client(web);
  struct Case {
    std::string path;
    int code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{"/nf", 1018, "Session not found."},
                                         {"/bad", 1009, "title too long: invalid"},
                                         {"/db", 1000, "Internal error."}}) {
    SCOPED_TRACE(c.path);
    auto body = nlohmann::json::parse(client.Get(c.path).body, nullptr, false);
    EXPECT_EQ(body.value("result", true), false);
    EXPECT_EQ(body.value("code", 0), c.code);
    EXPECT_EQ(body.dump().find("disk I/O"), std::string::npos) << "the cause stays in the log";
    EXPECT_NE(body.dump().find(c.message), std::string::npos) << body.dump();
  }
}

}  // namespace

namespace {

// Machine keys are sealed: the process's encryption with a fresh secret.
class MachineAppTest : public AgentsAppTest {
 protected:
  void SetUp() override {
    AgentsAppTest::SetUp();
    auto secret = enc::GenerateEncryptionSecret();
    ASSERT_TRUE(secret.ok());
    ASSERT_FALSE(enc::Init({.encryption_secret = *secret}));
  }
  global::Installed<enc::Master> master_ = enc::InstallMaster();
};

// The app's machine connections: the lookup reads the record and its key,
// the helper state lands in the record, the store reaches transports, and
// the process's Shutdown halts the connections.
TEST_F(MachineAppTest, MachineConnectionsAreWiredToTheStore) {
  agents::AgentsApp app;
  ASSERT_FALSE(app.SetupWith(store_));
  ASSERT_NE(app.Machines(), nullptr);
  agents::Store& store = *app.GetStore();
  const context::Context ctx;
  auto m = store.CreateMachine(ctx, 4, "box", "fe80::1", 2222, "dev", "KEY TEXT");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  agents::MachineUpdate pin;
  pin.HostKeyFingerprint = "SHA256:pinned";
  pin.HelperEnabled = false;
  ASSERT_TRUE(store.UpdateMachine(ctx, 4, m->ID, pin).ok());

  for (bool auto_install : {true, false}) {
    SCOPED_TRACE(auto_install);
    ASSERT_FALSE(Cfg().Set(0, agents::kRemoteHelperAutoInstall, auto_install));
    auto cfg = app.MachineLookup(ctx, 4, m->ID);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    EXPECT_EQ(cfg->Host, "fe80::1");
    EXPECT_EQ(cfg->Port, 2222);
    EXPECT_EQ(cfg->User, "dev");
    EXPECT_EQ(cfg->PrivateKey, "KEY TEXT");
    EXPECT_EQ(cfg->KnownFingerprint, "SHA256:pinned");
    EXPECT_FALSE(cfg->HelperEnabled);
    EXPECT_EQ(cfg->AutoInstall, auto_install);
  }
  EXPECT_TRUE(app.MachineLookup(ctx, 5, m->ID).error().Is(global::errs::kNotFound));

  // A transport of the store's callback exists but is not online yet.
  EXPECT_FALSE(store.MachineOnline(ctx, 4, "no-such-machine"));
  app.Machines()->TransportFor(4, m->ID);
  EXPECT_GE(app.Machines()->Size(), 1u);
  events::Default().Publish(events::Shutdown{});
  EXPECT_EQ(app.Machines()->Size(), 0u);
  app.Machines()->TransportFor(4, m->ID);
  EXPECT_EQ(app.Machines()->Size(), 0u) << "a record was made after the shutdown";
}

// A task whose workspace lies on a machine gets the remote file tools and
// a shell over that machine in place of the local ones; a local task the
// app's own tools.
TEST_F(MachineAppTest, ATaskOnAMachineGetsTheRemoteToolsAndShell) {
  agents::AgentsApp app;
  ASSERT_FALSE(app.SetupWith(store_));
  agents::Store& store = *app.GetStore();
  const context::Context ctx;
  auto m = store.CreateMachine(ctx, 4, "box", "127.0.0.1", 1, "dev", "KEY TEXT");
  ASSERT_TRUE(m.ok()) << m.error().Text();
  auto p = store.CreateProject(ctx, 4, "proj", {}, {});
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto remote_ws = store.CreateWorkspace(ctx, 4, p->ID, "far", "/home/dev/proj", m->ID);
  ASSERT_TRUE(remote_ws.ok()) << remote_ws.error().Text();
  auto local_ws = store.CreateWorkspace(ctx, 4, p->ID, "near", dir_ / "near", "");
  ASSERT_TRUE(local_ws.ok()) << local_ws.error().Text();

  const auto sources = [](const std::vector<agentcore::ToolPtr>& list) {
    std::map<std::string, std::string> out;
    for (const auto& t : list) {
      const auto* s = dynamic_cast<const agents::tools::SourceProvider*>(t.get());
      out[t->Name()] = s != nullptr ? s->ToolSource() : "builtin";
    }
    return out;
  };
  agents::Session far{.ProjectID = p->ID, .WorkspaceID = remote_ws->ID, .UserID = 4};
  auto remote_tools = app.SessionTools(ctx, far);
  ASSERT_TRUE(remote_tools.ok()) << remote_tools.error().Text();
  const std::map<std::string, std::string> want_remote = {
      {"edit", "remote"},   {"glob", "remote"}, {"grep", "remote"},  {"http_fetch", "builtin"}, {"read", "remote"},
      {"shell", "shell"},   {"spill", "builtin"}, {"todo", "builtin"}, {"write", "remote"},
      {"project_info", "builtin"}, {"project_tasks", "builtin"}, {"request_scope", "builtin"},
      {"subagent", "builtin"}, {"task_set_title", "builtin"}, {"create_download_link", "builtin"}};
  EXPECT_EQ(sources(*remote_tools), want_remote);
  for (const auto& t : *remote_tools) {
    if (const auto* s = dynamic_cast<const agents::tools::ServerProvider*>(t.get())) {
      EXPECT_EQ(s->ToolServer(), "box");
    }
  }
  // The shell is the machine's: its refusal names the machine, before any dial.
  ASSERT_FALSE(Cfg().Set(0, agents::kExecDefaultMode, "read-only"));
  auto shell = std::find_if(remote_tools->begin(), remote_tools->end(), [](auto& t) { return t->Name() == "shell"; });
  ASSERT_NE(shell, remote_tools->end());
  agentcore::ToolRequest req;
  req.SessionID = "t1";
  req.WorkspacePath = "/home/dev/proj";
  req.Args = R"({"command":"ls"})";
  auto r = (*shell)->Execute(ctx, req);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text, "shell: remote shell: read-only mode is not enforceable on machine box yet");

  agents::Session near{.ProjectID = p->ID, .WorkspaceID = local_ws->ID, .UserID = 4};
  auto local_tools = app.SessionTools(ctx, near);
  ASSERT_TRUE(local_tools.ok());
  EXPECT_EQ(sources(*local_tools).at("read"), "builtin");
  EXPECT_EQ(local_tools->size(), app.Tools().List().size());
  // Another user's workspace is not found.
  agents::Session stranger{.ProjectID = p->ID, .WorkspaceID = remote_ws->ID, .UserID = 5};
  EXPECT_TRUE(app.SessionTools(ctx, stranger).error().Is(global::errs::kNotFound));
}

// The app's MCP manager: a stdio server connected through it is closed by
// the process's Shutdown, and nothing connects after it.
TEST_F(AgentsAppTest, MCPManagerClosesItsServersOnShutdown) {
  if (::access(MCP_EVERYTHING, R_OK) != 0) GTEST_SKIP() << "server-everything missing: run scripts/install-deps.sh";
  agents::AgentsApp app;
  ASSERT_FALSE(app.SetupWith(store_));
  ASSERT_NE(app.MCP(), nullptr);
  const agents::mcp::ServerConfig ev{.Name = "ev", .Transport = "stdio", .Command = "node",
                                     .Args = {MCP_EVERYTHING, "stdio"}, .Enabled = true};
  auto tools = app.MCP()->UserTools(context::Background(), 3, {ev});
  ASSERT_FALSE(tools.empty());
  // The server adds tools once initialised: wait for the reload it causes.
  for (int i = 0; i < 1000 && app.MCP()->Status(3, {ev})[0].state != "connected"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(app.MCP()->Status(3, {ev})[0].state, "connected");
  tools = app.MCP()->UserToolsSnapshot(3, {ev});
  events::Default().Publish(events::Shutdown{});
  // A reload still in flight ends at once: its context ends with the
  // shut-down and it stores nothing.
  for (int i = 0; i < 500 && app.MCP()->Status(3, {ev})[0].state != "idle"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(app.MCP()->Status(3, {ev})[0].state, "idle");
  agentcore::ToolRequest req;
  req.Args = R"({"message":"late"})";
  auto late = tools[0]->Execute(context::Background(), req);
  ASSERT_TRUE(late.ok());
  EXPECT_TRUE(late->IsError) << late->Text;
  EXPECT_TRUE(app.MCP()->UserTools(context::Background(), 3, {ev}).empty()) << "connected after the shutdown";
}

}  // namespace
