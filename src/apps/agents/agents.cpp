#include "apps/agents/agents.hpp"

#include <unistd.h>

#include <chrono>
#include <set>

#include "apps/agents/exchange/ta_tools.hpp"
#include "apps/agents/exec/container.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/machine_routes.hpp"
#include "apps/agents/fs_routes.hpp"
#include "apps/agents/images.hpp"
#include "apps/agents/project_routes.hpp"
#include "apps/agents/recovery.hpp"
#include "apps/agents/remote/helper_client.hpp"
#include "apps/agents/remote/shell_provider.hpp"
#include "apps/maker.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"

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

global::Error AgentsApp::Setup(apps::SetupContext& s) {
  DeclareSettings();
  auto st = OpenStore(kAppID);
  if (!st.ok()) return st.error();
  if (auto err = SetupWithStore(std::move(st).value())) return err;
  // The memory lives in a database of its own; without it the app runs on.
  if (auto mem = OpenMemoryStore(); mem.ok())
    memory_ = std::move(mem).value();
  else
    Log().Warnf("memory store unavailable — card-push disabled: %v", mem.error());
  routes_ = std::make_shared<MachineRoutes>(store_.get(), machines_);
  if (auto err = MachineRoutes::Mount(s.api, routes_)) return err;
  project_routes_ = std::make_shared<ProjectRoutes>(store_.get(), machines_);
  if (auto err = ProjectRoutes::Mount(s.api, project_routes_)) return err;
  // Undo is refused while the task's row says it runs.
  change_routes_ = std::make_shared<ChangeRoutes>(store_.get(), changes_.get(), [store = store_.get()](const std::string& id) {
    auto t = store->SessionByAnyID(context::Background(), id);
    return t.ok() && t->Status == kStatusRunning;
  });
  if (auto err = ChangeRoutes::Mount(s.api, change_routes_)) return err;
  {
    std::lock_guard lock(mu_);
    fs_routes_ = std::make_shared<FsRoutes>(store_.get());
    fs_routes_->SetUploadRecorder(upload_record_);
  }
  return FsRoutes::Mount(s.api, fs_routes_);
}

global::Error AgentsApp::RotateEncryption(const enc::Rotation& rotation) { return RotateMemoryEncryption(rotation); }

global::Error AgentsApp::SetupWith(db::DB h) {
  auto st = std::make_unique<Store>(h);
  if (auto err = st->Migrate()) return err;
  return SetupWithStore(std::move(st));
}

global::Error AgentsApp::SetupWithStore(std::unique_ptr<Store> st) {
  store_ = std::move(st);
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
  // No run exists yet: close the logs of those the last stop cut off.
  RecoverInterruptedRuns(*store_);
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
  mcp_ = std::make_shared<mcp::ServerManager>();
  events::Default().Subscribe<events::Shutdown>([weak_mcp = std::weak_ptr<mcp::ServerManager>(mcp_)](
                                                    const events::Shutdown&) {
    if (auto m = weak_mcp.lock()) m->Shutdown();
  });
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
  store_->SetSessionDeleteHook([j = janitor_](const std::string& id) { j->ReleaseSession(id); });
  // The analysis tools for MCP clients; the app runs without them.
  if (auto err = exchange::RegisterTAMCPTools()) Log().Warnf("TA MCP tools: %v", err);
  ChooseBackend();
  return {};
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
  Log().Infof("native Landlock exec backend ready (kernel ABI %d, network=%v)", mgr->ABI(), ExecNetwork());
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
  if (backend == "auto") {
    if (!SetupLandlockBackend(std::make_shared<exec::LandlockManager>())) container();
  } else if (backend == "native") {
    SetupLandlockBackend(std::make_shared<exec::LandlockManager>());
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
  out["backend"] = machine.empty() ? Settings().Get(0, kExecBackend) : std::string("remote-helper");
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
  for (auto& t : janitor_->RemoteFSTools(m->Name, machines_->TransportFor(task.UserID, w->MachineID)))
    list.push_back(std::move(t));
  auto prov = std::make_shared<remote::ShellProvider>(m->Name, machines_, task.UserID, w->MachineID, w->Path);
  list.push_back(tools::NewRemoteShellTool(std::move(prov), ExecMode, ExecNetwork, janitor_->Spill()));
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

}  // namespace agents
