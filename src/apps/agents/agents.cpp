#include "apps/agents/agents.hpp"

#include <unistd.h>

#include <chrono>
#include <set>

#include "acpruntime/runtime.hpp"
#include "appcore/maker.hpp"
#include "apps/agents/chat_confirm.hpp"
#include "apps/agents/durability_routes.hpp"
#include "apps/agents/exchange/mcp_tools.hpp"
#include "apps/agents/exchange/ta_tools.hpp"
#include "apps/agents/exec/container.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/machine_routes.hpp"
#include "apps/agents/memory_service.hpp"
#include "apps/agents/mcp/config.hpp"
#include "apps/agents/fs_routes.hpp"
#include "apps/agents/images.hpp"
#include "apps/agents/notify.hpp"
#include "apps/agents/project_routes.hpp"
#include "apps/agents/purges.hpp"
#include "apps/agents/prompt.hpp"
#include "apps/agents/recovery.hpp"
#include "apps/agents/remote/helper_client.hpp"
#include "apps/agents/remote/shell_provider.hpp"
#include "apps/agents/task_routes.hpp"
#include "apps/agents/plugin_tools.hpp"
#include "apps/agents/catalogue.hpp"
#include "apps/agents/mcp_manage.hpp"
#include "apps/agents/skills.hpp"
#include "apps/agents/aichat_compat.hpp"
#include "conf/config.hpp"
#include "datasrc/manager.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "scheduler/scheduler.hpp"
#include "services/services.hpp"
#include "web/app.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Log;

namespace {

conf::Config& Settings() { return conf::Instance(kAppID); }

std::string Trimmed(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

exec::Mode ExecMode() {
  const std::string m = Trimmed(Settings().Get(0, kExecDefaultMode));
  if (m == exec::kReadOnly) return exec::kReadOnly;
  if (m == exec::kDangerFullAccess && Settings().Get(0, kExecAllowYolo)) return exec::kDangerFullAccess;
  return exec::kWorkspaceWrite;
}

bool ExecNetwork() {
  const std::string n = Trimmed(Settings().Get(0, kExecNetwork));
  if (n == "true") return true;
  if (n == "false") return false;
  return Settings().Get(0, kExecContainerNetwork);
}

std::string AgentsApp::Author() const { return std::string(apps::kBuiltInAuthor); }

void DeclareSettings() {
  const std::vector<conf::Setting> defs = SettingDefinitions();
  Settings().EnsureSettings(defs);
  for (std::string_view key : kAdminWriteKeys) conf::MarkAdminWrite(kAppID, key);
  // The global ones decide the sandbox of every user's commands (and hold
  // API keys): only an administrator may change them, whatever the route.
  for (const conf::Setting& s : defs)
    if (!s.IsUserSpecific) conf::MarkAdminWrite(kAppID, s.Key);
}

void AgentsApp::ChangedToEnabled(std::uint64_t) { DeclareSettings(); }

std::vector<apps::AppNavEntry> AgentsApp::AppNav(std::uint64_t) const {
  return {{.Label = "Tasks", .Path = "/tasks", .Icon = "checkbox-outline", .Default = true},
          {.Label = "MCP", .Path = "/mcp", .Icon = "plugin"},
          {.Label = "Tools", .Path = "/tools", .Icon = "widgets"},
          {.Label = "Library", .Path = "/library", .Icon = "notes"},
          {.Label = "Settings", .Path = "/settings", .Icon = "settings"}};
}

namespace {

// What the guard of the durability routes asks of the run engine.
class RunnerRuns final : public RunningTasks {
 public:
  explicit RunnerRuns(Runner* r) : r_(r) {}
  bool IsRunning(const std::string& session) const override { return r_ != nullptr && r_->IsRunning(session); }

 private:
  Runner* r_;
};

}  // namespace

void AgentsApp::SetSchedulePurge(std::function<void(const std::vector<std::string>&)> purge) {
  std::lock_guard lock(mu_);
  purge_schedules_ = std::move(purge);
}

void AgentsApp::SetSchedules(std::shared_ptr<Schedules> schedules) {
  std::lock_guard lock(mu_);
  schedules_ = std::move(schedules);
}

std::shared_ptr<Schedules> AgentsApp::GetSchedules() const {
  std::lock_guard lock(mu_);
  return schedules_;
}

void AgentsApp::SetUserTurn(std::function<std::pair<UserTurnResult, global::Error>(
                                 const context::Context&, std::uint64_t, const std::string&, const std::string&,
                                 const SendOptions&)>
                                 turn) {
  std::lock_guard lock(mu_);
  user_turn_ = std::move(turn);
}

global::Error AgentsApp::Step(std::string_view name, bool stops, const std::function<global::Error()>& fn) {
  global::Error err;
  try {
    err = fn();
  } catch (const std::exception& e) {
    err = global::Errorf("%s", e.what());
  } catch (...) {
    err = global::Error::New("unknown exception");
  }
  if (!err) return {};
  if (stops) return global::Errorf("%s: %w", std::string(name), err);
  Log().Warnf("set-up step %s: %v", std::string(name), err);
  return {};
}

global::Error AgentsApp::Slot(std::string_view name, bool stops, const SetupStep& slot, const SetupGroups& groups) {
  if (!slot) {
    Log().Debugf("set-up step %s: not built in", std::string(name));
    return {};
  }
  return Step(name, stops, [&] { return slot(*this, groups); });
}

global::Error AgentsApp::Setup(apps::SetupContext& s) {
  // 1-2: the settings store is conf::Instance(kAppID); the store must open.
  global::Result<std::unique_ptr<Store>> st = global::Error::New("not opened");
  if (auto err = Step("open store", true, [&] {
        st = OpenStore(kAppID);
        return st.ok() ? global::Error() : st.error();
      }))
    return err;
  return SetupWithStore(std::move(st).value(), {.api = &s.api, .pubrest = &s.pubrest, .timers = &s.timers});
}

global::Error AgentsApp::SetupWith(db::DB h, SetupGroups groups) {
  auto st = std::make_unique<Store>(h);
  if (auto err = st->Migrate()) return err;
  return SetupWithStore(std::move(st), groups);
}

global::Error AgentsApp::SetupWithStore(std::unique_ptr<Store> st, SetupGroups groups) {
  store_ = std::move(st);
  const bool mounts = groups.api != nullptr;
  // The chat sessions' own steps, unless a caller supplied others.
  if (!slots_.chat_overrides) slots_.chat_overrides = SetupChatOverrides;
  if (!slots_.aichat_compat) slots_.aichat_compat = SetupAichatCompat;
  if (!slots_.memory_services) slots_.memory_services = SetupMemoryServices;
  // 3. The table groups of the tool sources and schedules.
  if (auto err = Slot("table groups", true, slots_.table_groups, groups)) return err;
  // 4. No run exists yet: close the logs of those the last stop cut off,
  // then put the schedules back.
  (void)Step("recover interrupted runs", false, [&] {
    RecoverInterruptedRuns(*store_);
    return global::Error();
  });
  (void)Slot("recover schedules", false, slots_.recover_schedules, groups);
  // 5.
  (void)Step("settings", false, [] {
    DeclareSettings();
    return global::Error();
  });
  // 6-8: the tool kit and what a deleted task releases.
  (void)Step("tools", false, [&] {
    BuildToolKit();
    return global::Error();
  });
  // 9.
  (void)Step("exec backend", false, [&] {
    ChooseBackend();
    return global::Error();
  });
  // 10-11: outside MCP servers, then the users' machines.
  (void)Step("machines", false, [&] {
    BuildMachines();
    return global::Error();
  });
  // 12.
  (void)Step("runner", false, [&] {
    BuildRunner();
    return global::Error();
  });
  (void)Slot("chat overrides", false, slots_.chat_overrides, groups);
  // 13-16.
  (void)Slot("sweep triggers", false, slots_.sweep_triggers, groups);
  (void)Slot("run tools", false, slots_.run_tools, groups);
  (void)Slot("sharing", false, slots_.sharing, groups);
  (void)Slot("user scripts", false, slots_.user_scripts, groups);
  // 17.
  if (mounts) {
    (void)Slot("tool source routes", false, slots_.tool_source_routes, groups);
    (void)Step("machine routes", false, [&] {
      routes_ = std::make_shared<MachineRoutes>(store_.get(), machines_);
      return MachineRoutes::Mount(*groups.api, routes_);
    });
  }
  // 18. OnRunEnd was set with the runner.
  (void)Slot("external push", false, slots_.ext_push, groups);
  // 19.
  (void)Slot("user-script tools", false, slots_.userscript_tools, groups);
  // 20.
  if (mounts) {
    (void)Step("task routes", false, [&] { return RegisterRoutes(*groups.api); });
    (void)Slot("schedule and trigger routes", false, slots_.schedule_trigger_routes, groups);
  }
  // 21-22.
  (void)Slot("aichat compat", false, slots_.aichat_compat, groups);
  (void)Step("purges", false, [&] {
    // Without the scheduler (tests of the bare services) nothing purges.
    if (global::SlotOf<scheduler::State>().Installed() == nullptr) return global::Error();
    if (scheduler::Scheduler* sched = scheduler::Main(); sched != nullptr && runner_ != nullptr)
      RegisterPurges(*sched, *store_, [r = runner_.get()](const std::string& s) { return r->IsRunning(s); });
    return global::Error();
  });
  (void)Slot("purges", false, slots_.purges, groups);
  // 23. The memory lives in a database of its own; without it the app runs on.
  if (mounts) {
    (void)Step("memory", false, [&] {
      auto mem = OpenMemoryStore();
      if (!mem.ok()) {
        Log().Warnf("memory store unavailable — card-push disabled: %v", mem.error());
        return global::Error();
      }
      memory_ = std::move(mem).value();
      memory_service_ = std::make_shared<MemoryService>(*memory_);
      // Tool results carry the cards of what the call did, for users who
      // keep "memory.cards" on. The app owns the store and outlives its runs.
      if (runner_ != nullptr) {
        runner_->Memory = memory_service_->Engine();
        runner_->MemOptIn = MemoryCardsEnabled;
      }
      return Slot("memory services", false, slots_.memory_services, groups);
    });
  }
  // 24. The exchange and analysis tools for MCP clients; the app runs
  // without them.
  (void)Step("exchange MCP tools", false, [] {
    if (auto err = exchange::RegisterExchangeMCPTools()) Log().Warnf("exchange MCP tools: %v", err);
    return global::Error();
  });
  (void)Step("TA MCP tools", false, [] {
    if (auto err = exchange::RegisterTAMCPTools()) Log().Warnf("TA MCP tools: %v", err);
    return global::Error();
  });
  // 25-29.
  (void)Slot("plugin manager", false, slots_.plugin_manager, groups);
  if (auto err = Slot("agent-tool plugin recipe", true, slots_.plugin_recipe, groups)) return err;
  if (auto err = Slot("skill artifacts", true, slots_.skill_artifacts, groups)) return err;
  if (auto err = Slot("agent-tool plugins", true, slots_.plugin_tools, groups)) return err;
  if (auto err = Slot("external API", true, slots_.ext_api, groups)) return err;
  return {};
}

void AgentsApp::BuildToolKit() {
  changes_ = std::make_unique<ChangeRecorder>(*store_);
  {
    std::lock_guard lock(mu_);
    if (!upload_record_)
      upload_record_ = [store = store_.get(), changes = changes_.get()](
                           const context::Context& c, std::uint64_t user, const std::string& task, const std::string&,
                           const std::string& name, const std::string& content) {
        auto t = store->GetSession(c, user, task);
        if (t.ok()) changes->RecordCreate(c, *t, "upload", name, content);
      };
  }
  auto [list, janitor] = tools::New({.db = &store_->DB(), .on_todos = [this](const std::string& s) { PushTodos(s); }});
  for (const auto& t : list) tools_.Register(t);
  janitor_ = janitor;
  // A change of the allow list takes effect at the next start.
  fetch_ = tools::NewHTTPFetchTool(tools::SplitAllowedURLs(Settings().Get(0, kHttpFetchAllowedUrls)),
                                   std::chrono::seconds(30));
  tools_.Register(fetch_);
  // Web search, when on, likewise: its providers and keys are read here once.
  if (Settings().Get(0, kWebSearchEnabled)) {
    std::vector<std::shared_ptr<const websearch::Provider>> providers;
    if (std::string k = websearch::KeyFrom(Settings().Get(0, kWebSearchBraveKey), "BRAVE_API_KEY"); !k.empty()) {
      providers.push_back(websearch::NewBraveProvider(std::move(k)));
    }
    if (std::string k = websearch::KeyFrom(Settings().Get(0, kWebSearchTavilyKey), "TAVILY_API_KEY"); !k.empty()) {
      providers.push_back(websearch::NewTavilyProvider(std::move(k)));
    }
    providers.push_back(websearch::NewKeylessProvider());
    search_ = std::make_shared<websearch::Engine>(std::move(providers), std::chrono::seconds(60));
    tools_.Register(std::make_shared<tools::WebSearchTool>(search_));
  }
  // A deleted task frees the tools' state, what the recorder knew of it
  // and the outside agent's session.
  store_->SetSessionDeleteHook([this, j = janitor_, changes = changes_.get()](const std::string& id) {
    j->ReleaseSession(id);
    changes->ForgetSession(id);
    ReleaseACPSession(id);
  });
}

void AgentsApp::BuildMachines() {
  mcp_ = std::make_shared<mcp::ServerManager>();
  events::Default().Subscribe<events::Shutdown>([weak_mcp = std::weak_ptr<mcp::ServerManager>(mcp_)](
                                                    const events::Shutdown&) {
    if (auto m = weak_mcp.lock()) m->Shutdown();
  });
  Store* store = store_.get();
  machines_ = std::make_shared<remote::Manager>(
      [this](const context::Context& c, std::uint64_t user, const std::string& machine) {
        return MachineLookup(c, user, machine);
      });
  machines_->SetHelperCacheDir(files::AppDataDir(kAppID, {"remote-helper-cache"}));
  machines_->SetHelperStateSink([store](const context::Context& c, std::uint64_t user, const std::string& machine,
                                        const std::string& version, const std::string& mode) {
    MachineUpdate u;
    u.HelperVersion = version;
    u.HelperMode = mode;
    return store->UpdateMachine(c, user, machine, u).error();
  });
  // After every dial the connection looks for, installs and starts the
  // agent-helper, falling back to plain shell commands.
  machines_->SetHelperSetup(remote::EnsureHelper);
  std::weak_ptr<remote::Manager> weak = machines_;
  store_->SetTransportFunc([weak](std::uint64_t user, const std::string& machine) -> std::shared_ptr<remote::Transport> {
    auto m = weak.lock();
    return m ? m->TransportFor(user, machine) : nullptr;
  });
  events::Default().Subscribe<events::Shutdown>([weak](const events::Shutdown&) {
    if (auto m = weak.lock()) m->Shutdown();
  });
}

ToolSetSources AgentsApp::RunToolSources() const {
  ToolSetSources src = SettingsToolSources();
  src.registry = &tools_;
  if (mcp_) {
    std::weak_ptr<mcp::ServerManager> weak = mcp_;
    // The user's outside MCP tools, the app tools of the apps the user has
    // enabled, then the tools that manage the user's MCP servers.
    src.mcp_tools_snapshot = [weak](const context::Context&, std::uint64_t user) {
      ToolList out;
      if (auto m = weak.lock())
        for (auto& t : m->UserToolsSnapshot(user, mcp::LoadUserConfigs(Settings(), user))) out.push_back(t);
      for (auto& t : CollectInternalTools(user, AppEnabledCheck(), MemoryCardsEnabled(user))) out.push_back(t);
      if (auto m = weak.lock())
        for (auto& t : McpManageTools(m)) out.push_back(t);
      return out;
    };
    src.mcp_tools = [weak](const context::Context& c, std::uint64_t user) {
      ToolList out;
      if (auto m = weak.lock())
        for (auto& t : m->UserTools(c, user, mcp::LoadUserConfigs(Settings(), user))) out.push_back(t);
      for (auto& t : CollectInternalTools(user, AppEnabledCheck(), MemoryCardsEnabled(user))) out.push_back(t);
      if (auto m = weak.lock())
        for (auto& t : McpManageTools(m)) out.push_back(t);
      return out;
    };
  }
  src.remote_tools = [this](const Session& task) { return RemoteTools(task); };
  // A skill's seed files are written into the task's workspace and recorded
  // as created, like uploads.
  if (store_ && changes_) {
    src.seed_files = [store = store_.get(), changes = changes_.get()](
                         const context::Context& c, const Session& task, const std::map<std::string, std::string>& seeds) {
      MaterializeSeedFiles(c, *store, task, seeds,
                           [changes](const context::Context& rc, const Session& t, const std::string& tool,
                                     const std::string& path, const std::string& content) {
                             changes->RecordCreate(rc, t, tool, path, content);
                           });
    };
  }
  if (store_) src.get_skill = SkillGetter(store_->DB());
  return src;
}

void AgentsApp::BuildRunner() {
  runner_ = std::make_unique<Runner>(*store_, tools_);
  Runner& r = *runner_;
  Store* store = store_.get();
  r.ResolveImages = [store](const context::Context& c, std::uint64_t user, const std::string& workspace,
                            const std::vector<std::string>& refs) -> global::Result<std::vector<ResolvedImage>> {
    auto urls = agents::ResolveImageAttachments(c, *store, user, workspace, refs);
    if (!urls.ok()) return urls.error();
    std::vector<ResolvedImage> out;
    for (std::size_t i = 0; i < urls->size() && i < refs.size(); ++i)
      out.push_back({.Ref = refs[i], .DataURL = (*urls)[i]});
    return out;
  };
  r.DefaultMode = [] { return std::string(ExecMode()); };
  r.AllowYolo = [] { return static_cast<bool>(Settings().Get(0, kExecAllowYolo)); };
  const auto parsed = [](const conf::TextListKey& key) {
    return [key](std::uint64_t user) {
      std::map<std::string, std::string> out;
      for (const auto& [name, mode] : ParseUserPolicies(Settings().Get(user, key))) out[name] = mode;
      return out;
    };
  };
  r.ToolPolicies = parsed(kToolsPolicies);
  r.GroupPolicies = parsed(kToolsGroupPolicies);
  ToolSetSources sources = RunToolSources();
  // The chat overrides' slot fills the runner's field after this step.
  sources.override_tools = [&r](const context::Context& c, const Session& task) -> std::optional<ToolList> {
    if (!r.ToolSetOverride) return std::nullopt;
    return r.ToolSetOverride(c, task);
  };
  r.AssembleTools = [sources](const context::Context& c, const Session& task, const SendOptions& o,
                              const std::string& mode) {
    return AssembleRunTools(c, sources, task, {.enabled_tools = o.EnabledTools, .sandbox_mode = mode}, task.UserID)
        .tools;
  };
  r.ResolvePolicies = [](std::uint64_t user, const ToolList& tools) {
    auto got = ResolveUserPolicies(tools, ParseUserPolicies(Settings().Get(user, kToolsPolicies)),
                                   ParseUserPolicies(Settings().Get(user, kToolsGroupPolicies)),
                                   Settings().Get(0, kExecAllowYolo));
    return got ? *got : PolicyMap{};
  };
  const PromptSources prompts = DefaultPromptSources(*store);
  r.BuildSystemPrompt = [prompts](const context::Context& c, const Session& task, RunHandle& h) {
    return SystemPrompt(c, prompts, task, nullptr, &h.promptContext);
  };
  r.Compact = CompactionWithoutRun(*store, &tools_, prompts, ModelSummarizer(DefaultModelSources()),
                                   SkillGetter(store->DB()));
  r.SkillChanged = [store](const context::Context& c, const Session& task) {
    return SkillChangedSinceHeader(c, *store, task.ID, task);
  };
  // The data-source manager's connections, their configuration opened.
  r.LoadConnection = [conn = DefaultModelSources().connection](std::uint64_t id) -> global::Result<RunConnection> {
    auto got = conn(id);
    if (!got.ok()) return got.error();
    return RunConnection{.ID = id, .UserID = got->UserID, .Service = got->Service, .Config = got->Configuration};
  };
  const Notifier notifier(Settings());
  r.Notify = [notifier](const context::Context& c, std::uint64_t user, const std::string& session,
                        const std::string& kind, const std::string& title, const std::string& body) {
    notifier.Send(c, user, session, kind, title, body);
  };
  r.OnRunEnd = [this](const std::string& session) { OnRunEnd(session); };
  // Tool calls and turn ends work in the task's scope, recorded by the
  // recorder the change routes and uploads share.
  r.OpenScope = [store](const context::Context& c, const Session& task) { return OpenSessionScope(c, *store, task); };
  r.Recorder = changes_.get();
  // Turns of outside coding agents: the connection's live handles, and the
  // skill and context files of the context they are given.
  r.RuntimeHandles = [](std::uint64_t id) -> global::Result<agentcore::CLIConfig> {
    auto mgr = datasrc::Manager();
    if (!mgr) return global::Error::New("data source manager is not initialized");
    auto live = mgr->LiveRuntimeHandles(id);
    if (!live.ok()) return live.error();
    agentcore::CLIConfig out;
    if (*live)
      for (const auto& [k, v] : **live) out[k] = v;
    return out;
  };
  r.GetSkill = SkillGetter(store->DB());
  r.PinnedContext = [prompts](const context::Context& c, const Session& task, RunHandle& h) {
    return agents::PinnedContext(c, prompts, task, &h.promptContext);
  };
  running_ = std::make_shared<RunnerRuns>(runner_.get());
  // The to-do list's pushes go where the run's do.
  SetPush([&r](const std::string& session, const std::string& event, const json::Value& data) {
    r.UserPush(session, event, data);
  });
}

std::shared_ptr<acpruntime::Handle> AgentsApp::ACPHandle(std::uint64_t connection) const {
  std::function<std::shared_ptr<acpruntime::Handle>(std::uint64_t)> override_fn;
  {
    std::lock_guard lock(mu_);
    override_fn = acp_handle_;
  }
  if (override_fn) return override_fn(connection);
  auto mgr = datasrc::Manager();
  if (!mgr) return nullptr;
  auto handles = mgr->CachedRuntimeHandles(connection);
  if (!handles) return nullptr;
  auto it = handles->find("__acp");
  if (it == handles->end()) return nullptr;
  const auto* h = std::any_cast<std::shared_ptr<acpruntime::Handle>>(&it->second);
  return h != nullptr ? *h : nullptr;
}

void AgentsApp::ReleaseACPSession(const std::string& task) const {
  if (!store_) return;
  auto rows = store_->DB().Query("SELECT connection_id FROM agent_sessions WHERE id = ?", {task});
  if (!rows.ok() || rows->empty()) return;
  const std::int64_t conn = rows->rows[0][0].Int();
  if (conn <= 0) return;
  if (auto h = ACPHandle(static_cast<std::uint64_t>(conn))) h->ReleaseSession("agents/" + task);
}

void AgentsApp::SetACPHandleOverride(std::function<std::shared_ptr<acpruntime::Handle>(std::uint64_t)> f) {
  std::lock_guard lock(mu_);
  acp_handle_ = std::move(f);
}

TaskRoutes::Hooks AgentsApp::TaskHooks() {
  decltype(user_turn_) turn;
  {
    std::lock_guard lock(mu_);
    turn = user_turn_;
  }
  return TaskRoutes::Hooks{
      .exec_info = [this](const context::Context& c, std::uint64_t user, const std::string& workspace) {
        return ExecInfo(c, user, workspace);
      },
      .get_skill = SkillGetter(store_->DB()),
      .forget_session = [changes = changes_.get()](const std::string& s) { changes->ForgetSession(s); },
      .purge_schedules_for =
          [this](const std::vector<std::string>& sessions) {
            std::function<void(const std::vector<std::string>&)> purge;
            {
              std::lock_guard lock(mu_);
              purge = purge_schedules_;
            }
            if (purge) purge(sessions);
          },
      .allow_yolo = [] { return Settings().Get(0, kExecAllowYolo); },
      .handle_user_turn = turn,
  };
}

global::Error AgentsApp::RegisterRoutes(web::RouteGroup& api) {
  // GET /ping first, then the task routes (the first rows of their table).
  if (runner_ == nullptr) {
    api.Get("/ping", [](web::Ctx& c) { global::ReplyOK(c, std::string("agents")); });
  } else {
    task_routes_ = std::make_shared<TaskRoutes>(*store_, *runner_, machines_, TaskHooks());
    if (auto err = TaskRoutes::Mount(api, task_routes_)) return err;
  }
  if (auto err = Slot("task routes", false, slots_.task_routes, {.api = &api})) return err;
  project_routes_ = std::make_shared<ProjectRoutes>(store_.get(), machines_);
  if (auto err = ProjectRoutes::Mount(api, project_routes_)) return err;
  {
    std::lock_guard lock(mu_);
    fs_routes_ = std::make_shared<FsRoutes>(store_.get());
    fs_routes_->SetUploadRecorder(upload_record_);
  }
  if (auto err = FsRoutes::Mount(api, fs_routes_)) return err;
  durability_routes_ = std::make_shared<DurabilityRoutes>(DurabilityRoutes::Options{
      .store = store_.get(),
      .runs = running_.get(),
      .compact = CompactionWithoutRun(*store_, &tools_, DefaultPromptSources(*store_),
                                      ModelSummarizer(DefaultModelSources()), SkillGetter(store_->DB()))});
  if (auto err = DurabilityRoutes::Mount(api, durability_routes_)) return err;
  // Undo is refused while the task's run is going.
  change_routes_ = std::make_shared<ChangeRoutes>(store_.get(), changes_.get(), [this](const std::string& id) {
    return runner_ != nullptr && runner_->IsRunning(id);
  });
  return ChangeRoutes::Mount(api, change_routes_);
}

global::Result<remote::MachineConfig> AgentsApp::MachineLookup(const context::Context& c, std::uint64_t user,
                                                               const std::string& machine) const {
  auto m = store_->GetMachine(c, user, machine);
  if (!m.ok()) return m.error();
  auto key = store_->MachinePrivateKey(c, user, machine);
  if (!key.ok()) return key.error();
  return remote::MachineConfig{.Host = m->Host,
                               .Port = static_cast<int>(m->Port),
                               .User = m->User,
                               .PrivateKey = std::move(key).value(),
                               .KnownFingerprint = m->HostKeyFingerprint,
                               .HelperEnabled = m->HelperEnabled,
                               .AutoInstall = Settings().Get(0, kRemoteHelperAutoInstall)};
}

namespace {

// The start-up probe of a shell backend.
global::Error ProbeBackend(exec::Provider& prov) {
  auto [c, cancel] = context::WithTimeout(context::Background(), std::chrono::seconds(3));
  global::Error err = prov.Available(c);
  cancel();
  return err;
}

}  // namespace

void AgentsApp::UseBackend(std::shared_ptr<exec::Provider> prov) {
  {
    std::lock_guard lock(mu_);
    exec_ = prov;
  }
  auto shell = tools::NewShellTool(std::move(prov), ExecMode, ExecNetwork);
  shell->WithSpill(janitor_->Spill());
  tools_.Register(shell);
}

bool AgentsApp::SetupLandlockBackend(std::shared_ptr<exec::LandlockManager> mgr) {
  if (global::Error err = ProbeBackend(*mgr)) {
    Log().Warnf("native Landlock backend unavailable — shell tool disabled: %v", err);
    return false;
  }
  UseBackend(mgr);
  // The native sandbox never has network (it could reach loopback and
  // private services past the address policy).
  Log().Infof("native Landlock exec backend ready (kernel ABI %d, network=%v)", mgr->ABI(), false);
  if (ExecNetwork())
    Log().Warnf("%s asks for network, but native sandboxed commands have none; the container backend offers it",
                kExecNetwork.name);
  return true;
}

std::string ExecSocket() {
  std::string s = Trimmed(Settings().Get(0, kExecContainerSocket));
  return s.empty() ? std::string("/var/run/docker.sock") : s;
}

std::string ExecImage() {
  std::string s = Trimmed(Settings().Get(0, kExecContainerImage));
  return s.empty() ? std::string("debian:stable-slim") : s;
}

std::string ExecUser() {
  std::string s = Trimmed(Settings().Get(0, kExecContainerUser));
  return s.empty() ? global::Sprintf("%d:%d", static_cast<std::int64_t>(::getuid()), static_cast<std::int64_t>(::getgid()))
                   : s;
}

bool AgentsApp::SetupContainerBackend() {
  const std::string network = ExecNetwork() ? "bridge" : "none";
  auto mgr = std::make_shared<exec::ContainerManager>(ExecSocket(), ExecImage(), ExecUser(), network);
  if (global::Error err = ProbeBackend(*mgr)) {
    Log().Warnf("container backend configured but unreachable — shell tool disabled: %v", err);
    return false;
  }
  UseBackend(mgr);
  Log().Infof("container exec backend ready (image=%s, network=%s)", mgr->Image(), network);
  return true;
}

void AgentsApp::ChooseBackend() {
  const std::string backend = Trimmed(Settings().Get(0, kExecBackend));
  if (backend.empty()) return;
  const auto container = [this] { return SetupContainerBackend(); };
  const auto native = [this] {
    return SetupLandlockBackend(std::make_shared<exec::LandlockManager>(exec::LandlockOptions{.probe = landlock_probe_}));
  };
  if (backend == "auto") {
    if (!native()) container();
  } else if (backend == "native") {
    native();
  } else if (backend == "container") {
    container();
  } else {
    Log().Warnf("unknown exec.backend %q — shell tool disabled", backend);
  }
}

std::shared_ptr<exec::Provider> AgentsApp::ExecProvider() const {
  std::lock_guard lock(mu_);
  return exec_;
}

void AgentsApp::SetPush(SessionPush push) {
  std::lock_guard lock(mu_);
  push_ = std::move(push);
}

void AgentsApp::SetUploadRecorder(UploadRecorder record) {
  std::lock_guard lock(mu_);
  upload_record_ = record;
  if (fs_routes_) fs_routes_->SetUploadRecorder(std::move(record));
}

json::Value AgentsApp::ExecInfo(const std::string& machine) const {
  json::Value out = json::Value::object();
  out["backend"] = machine.empty() ? Trimmed(Settings().Get(0, kExecBackend)) : std::string("remote-helper");
  out["mode"] = ExecMode();
  out["allowYolo"] = Settings().Get(0, kExecAllowYolo);
  if (!machine.empty()) out["machine"] = machine;
  return out;
}

std::vector<tools::AgentTodo> AgentsApp::SessionTodos(const std::string& session) const {
  if (!store_) return {};
  auto items = tools::SessionTodos(store_->DB(), session);
  if (!items.ok()) {
    Log().Warnf("todos read %s: %v", session, items.error());
    return {};
  }
  return std::move(items).value();
}

void AgentsApp::PushTodos(const std::string& session) const {
  SessionPush push;
  {
    std::lock_guard lock(mu_);
    push = push_;
  }
  if (!push) return;
  json::Value todos = json::Value::array();
  for (const auto& t : SessionTodos(session))
    todos.push_back(json::Value{{"id", t.Seq}, {"content", t.Content}, {"status", t.Status}});
  json::Value data = json::Value::object();
  data["sessionID"] = session;
  data["todos"] = std::move(todos);
  push(session, "agents-todos-updated", data);
}

json::Value AgentsApp::ExecInfo(const context::Context& c, std::uint64_t user, const std::string& workspace) const {
  if (workspace.empty() || !store_ || !machines_) return ExecInfo();
  auto w = store_->GetWorkspace(c, user, workspace);
  if (!w.ok() || w->MachineID.empty()) return ExecInfo();
  auto m = store_->GetMachine(c, user, w->MachineID);
  if (!m.ok()) return ExecInfo();
  return ExecInfo(m->Name);
}

namespace {

// The five file tools and the shell of a workspace on a machine.
ToolList MachineTools(const tools::Janitor& janitor, const std::shared_ptr<remote::Manager>& machines,
                      std::uint64_t user, const AgentMachine& m, const AgentWorkspace& w) {
  ToolList out;
  for (auto& t : janitor.RemoteFSTools(m.Name, machines->TransportFor(user, m.ID))) out.push_back(std::move(t));
  auto prov = std::make_shared<remote::ShellProvider>(m.Name, machines, user, m.ID, w.Path);
  out.push_back(tools::NewRemoteShellTool(std::move(prov), ExecMode, ExecNetwork, janitor.Spill()));
  return out;
}

}  // namespace

std::pair<ToolList, bool> AgentsApp::RemoteTools(const Session& task) const {
  if (task.WorkspaceID.empty() || !store_ || !machines_ || !janitor_) return {{}, false};
  const context::Context c = context::Background();
  auto w = store_->GetWorkspace(c, task.UserID, task.WorkspaceID);
  if (!w.ok() || w->MachineID.empty() || w->Path.empty()) return {{}, false};
  auto m = store_->GetMachine(c, task.UserID, w->MachineID);
  if (!m.ok()) return {{}, false};
  return {MachineTools(*janitor_, machines_, task.UserID, *m, *w), true};
}

global::Result<std::vector<agentcore::ToolPtr>> AgentsApp::SessionTools(const context::Context& c,
                                                                        const Session& task) const {
  std::vector<agentcore::ToolPtr> list = tools_.List();
  if (task.WorkspaceID.empty()) return list;
  auto w = store_->GetWorkspace(c, task.UserID, task.WorkspaceID);
  if (!w.ok()) return w.error();
  if (w->MachineID.empty()) return list;
  auto m = store_->GetMachine(c, task.UserID, w->MachineID);
  if (!m.ok()) return m.error();
  // The local file tools and shell would work on the server's own disk.
  static const std::set<std::string> kLocal = {"read", "write", "edit", "glob", "grep", "shell"};
  std::erase_if(list, [](const agentcore::ToolPtr& t) { return kLocal.contains(t->Name()); });
  for (auto& t : MachineTools(*janitor_, machines_, task.UserID, *m, *w)) list.push_back(std::move(t));
  return list;
}

void AgentsApp::OnRunEnd(const std::string& session) const {
  auto prov = ExecProvider();
  if (!prov) return;
  if (auto err = prov->ReleaseSession(context::Background(), session))
    Log().Warnf("exec backend teardown for %s: %v", session, err);
}

global::Result<std::vector<std::string>> AgentsApp::ResolveImageAttachments(
    const context::Context& c, std::uint64_t user, const std::string& workspace,
    const std::vector<std::string>& paths) const {
  return agents::ResolveImageAttachments(c, *store_, user, workspace, paths);
}

void ReplyStoreErr(web::Ctx& c, const global::Error& err, std::string_view sentence) {
  const logging::Logger& log = Log();
  if (err.Is(global::errs::kNotFound)) {
    global::ReplyFail(c, log, global::kCodeNotFound, sentence, err);
  } else if (err.Is(ErrInvalidInput)) {
    global::ReplyFail(c, log, global::kCodeInvalidInput, err.Text(), err);
  } else {
    global::ReplyFail(c, log, global::kCodeInternal, "Internal error.", err);
  }
}

void AgentsApp::KeepState(services::Services& services) { services.Keep(InstallChatConfirmNotifiers()); }

}  // namespace agents
