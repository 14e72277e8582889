#pragma once
// The agents app: set-up in a fixed order of steps, each with its rule for
// failure (a step that stops the app, or one that is logged and skipped):
// the store, the settings, the built-in tools and the shell backend its
// settings choose, the outside MCP servers and the users' machines, the run
// engine with its callbacks, and the route groups. Steps that other parts
// of the app build are slots (`Slots()`): an empty slot is logged and
// skipped.
//
//   agents::AgentsApp app;
//   app.Slots().task_routes = [](agents::AgentsApp& a, const agents::SetupGroups& g) { ... };
//   if (auto err = app.Setup(ctx)) ...           // the registry logs the app as failed
//   app.GetRunner()->SendMessage(...);

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentcore/tools.hpp"
#include "appcore/app.hpp"
#include "apps/agents/changes.hpp"
#include "apps/agents/changes_routes.hpp"
#include "apps/agents/durability.hpp"
#include "apps/agents/exec/exec.hpp"
#include "apps/agents/fs_routes.hpp"
#include "apps/agents/machines.hpp"
#include "apps/agents/mcp/manager.hpp"
#include "apps/agents/memory/store.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/toolset.hpp"
#include "apps/agents/remote/manager.hpp"
#include "apps/agents/settings.hpp"
#include "apps/agents/store.hpp"
#include "apps/agents/task_routes.hpp"
#include "apps/agents/tools/fetch.hpp"
#include "apps/agents/tools/web_search.hpp"
#include "apps/agents/tools/shell.hpp"
#include "apps/agents/tools/tools.hpp"
#include "db/db.hpp"
#include "global/json.hpp"

namespace web {
class Ctx;
class RouteGroup;
}  // namespace web

namespace conf {
struct ResealCounts;
}

namespace concurrency {
class Executor;
}

namespace acpruntime {
class Handle;
}

namespace agents {

class MachineRoutes;
class Schedules;
class ProjectRoutes;
class FsRoutes;
class DurabilityRoutes;
class TaskRoutes;
class AgentsApp;
class ChatRoutes;
class DesktopNotifier;
class MemoryService;

/// The route groups a set-up mounts on; without them (tests of the bare
/// services) the steps that mount routes and the memory step are skipped.
struct SetupGroups {
  /// Under /api/agents, signed-in users.
  web::RouteGroup* api = nullptr;
  /// Under /pubrest/agents.
  web::RouteGroup* pubrest = nullptr;
  /// The program's timers (periodic sweeps); none in tests of the bare
  /// services.
  concurrency::Executor* timers = nullptr;
};

/// One set-up step that another part of the app supplies.
using SetupStep = std::function<global::Error(AgentsApp&, const SetupGroups&)>;

/// The set-up's slots in the order they run. A slot marked "stops" ends the
/// set-up with its error (routes mounted so far stay); every other slot's
/// error or exception is a warning and the set-up goes on.
struct SetupSlots {
  SetupStep table_groups;       // tool specs, skills, schedules, shared files (stops)
  SetupStep recover_schedules;  // the stored cron schedules back into the scheduler
  SetupStep chat_overrides;     // the tool set and prompt of chat-kind tasks
  SetupStep sweep_triggers;     // triggers parked before the restart
  SetupStep run_tools;          // subagent, task title, project info and tasks, request scope
  SetupStep sharing;            // download links ("share.enabled")
  SetupStep user_scripts;       // the user-script manager and its routes
  SetupStep tool_source_routes; // skill, MCP server and tool catalogue routes
  SetupStep ext_push;           // the external socket's fan-out as the runner's ExtPush
  SetupStep userscript_tools;   // the user-script tools
  SetupStep task_routes;        // the task routes, mounted by RegisterRoutes after /ping
  SetupStep schedule_trigger_routes;
  SetupStep aichat_compat;      // the AI-chat compatibility routes and migration
  SetupStep purges;             // the nightly purges of chats and deleted tasks
  SetupStep memory_services;    // cards, memory tools and routes (only with the memory store)
  SetupStep plugin_manager;     // the app's WASM plugin manager
  SetupStep plugin_recipe;      // (stops)
  SetupStep skill_artifacts;    // (stops)
  SetupStep plugin_tools;       // (stops)
  SetupStep ext_api;            // the external endpoints and socket (stops)
};

/// Re-seals every machine's private key (all users) from the old to the
/// new per-user encryptor of `rotation` in one transaction of `h`; a key
/// that opens under neither is skipped with a warning and counted.
global::Result<conf::ResealCounts> RotateMachineKeys(const db::DB& h, const enc::Rotation& rotation);

/// Sends one event to the user of a session (the run engine's push).
using SessionPush = std::function<void(const std::string& session_id, const std::string& event, const json::Value& data)>;

/// Declares the app's settings; the four of kAdminWriteKeys and every
/// global one become writable by administrators only.
void DeclareSettings();

/// Settings readers of the app; every call reads the setting anew.
exec::Mode ExecMode();
bool ExecNetwork();
/// "exec.container.socket", trimmed; "/var/run/docker.sock" when empty.
std::string ExecSocket();
/// "exec.container.image", trimmed; "debian:stable-slim" when empty.
std::string ExecImage();
/// "exec.container.user", trimmed; this process's "uid:gid" when empty.
std::string ExecUser();

class AgentsApp : public apps::App, public apps::EncryptionRotator {
 public:
  /// Keeps who hears of chat sessions' confirmations in the program's
  /// services, before the Telegram bot, whose bridge registers there.
  static void KeepState(services::Services& services);
  /// With the delegation slots filled (schedules, triggers and their
  /// routes, the subagent and task tools).
  AgentsApp();
  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "agents"; }
  /// Tasks, MCP, Tools, Library and Settings, the same for every user.
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t) const override;
  std::string Author() const override;
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again: a user created since the start gets
  /// the per-user rows.
  void ChangedToEnabled(std::uint64_t) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override {
    return std::vector<apps::AppCmdPaletteEntry>{};
  }
  std::string Description() const override {
    return "AI agent harness: event-sourced sessions, guarded tools, and approvals.";
  }
  std::string Icon() const override { return "robot-excited"; }
  std::string Name() const override { return "Agents"; }
  /// Opens the store (failing the app when it does not open) and runs the
  /// remaining steps on the app's route groups.
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "0.1.0"; }

  /// The same, over a given database (tests): migrates the store first.
  global::Error SetupWith(db::DB h, SetupGroups groups = {});
  /// Every step after the store's opening, over an opened and migrated store.
  global::Error SetupWithStore(std::unique_ptr<Store> st, SetupGroups groups = {});
  /// The slots, filled before Setup.
  SetupSlots& Slots() { return slots_; }

  /// The run engine; null before set-up (or when its step failed).
  Runner* GetRunner() const { return runner_.get(); }
  /// GET /ping, then the task routes' slot, then the project, browse,
  /// durability and change routes; each route of these groups takes at
  /// most kTaskBodyMax of body.
  global::Error RegisterRoutes(web::RouteGroup& api);
  /// What task routes over this app's services need (exec info, skills,
  /// deletion clean-ups, the user-turn intake as set so far); the signed-in
  /// user is the cookie session's unless the caller sets `user`.
  TaskRoutes::Hooks TaskHooks();
  /// For a run of `task`: the five file tools and a shell over the
  /// machine of the task's workspace, and true; nothing and false when the
  /// task has no workspace on an existing machine or a lookup fails.
  std::pair<ToolList, bool> RemoteTools(const Session& task) const;
  /// The run's tools and policies as the settings and sources give them.
  ToolSetSources RunToolSources() const;

  const agentcore::Registry& Tools() const { return tools_; }
  /// The registry the set-up's steps add the app's tools to.
  agentcore::Registry& ToolRegistry() { return tools_; }
  Store* GetStore() const { return store_.get(); }
  /// The memory's store, opened at set-up; null when it could not be opened.
  MemoryStore* GetMemory() const { return memory_.get(); }
  /// The card engine and reading tools over the memory; null without it.
  const std::shared_ptr<MemoryService>& GetMemoryService() const { return memory_service_; }
  /// Re-seals the machines' private keys, then the memory projects' git
  /// tokens, for a change of master secret.
  global::Error RotateEncryption(const enc::Rotation& rotation) override;
  const std::shared_ptr<tools::Janitor>& Janitor() const { return janitor_; }
  /// The http_fetch tool as set up (its allow list read once at set-up);
  /// user-script tools call the same Execute, never approved.
  const std::shared_ptr<tools::HTTPFetchTool>& HTTPFetch() const { return fetch_; }
  /// The web-search engine when "webSearch.enabled" was on at set-up.
  const std::shared_ptr<const websearch::Engine>& WebSearch() const { return search_; }
  /// The manager of the users' outside MCP servers, made at set-up;
  /// closed on the process's Shutdown event.
  const std::shared_ptr<mcp::ServerManager>& MCP() const { return mcp_; }
  std::shared_ptr<exec::Provider> ExecProvider() const;
  /// Installs the push of the run engine (absent until it exists).
  void SetPush(SessionPush push);
  /// Installs what removes the schedules of deleted tasks (the task
  /// routes call it after a deletion).
  void SetSchedulePurge(std::function<void(const std::vector<std::string>&)> purge);
  /// Installs the task schedules (the delegation set-up makes them); the
  /// external endpoints use the same ones.
  void SetSchedules(std::shared_ptr<Schedules> schedules);
  /// The task schedules; null before their set-up step or without it.
  std::shared_ptr<Schedules> GetSchedules() const;
  /// Installs what hands a user's message to a task (parking it on the
  /// task's trigger); unset: straight to the runner.
  void SetUserTurn(std::function<std::pair<UserTurnResult, global::Error>(
                       const context::Context&, std::uint64_t, const std::string&, const std::string&,
                       const SendOptions&)>
                       turn);
  /// Installs the recorder of uploads into a task's workspace (change
  /// tracking fills it); kept for routes mounted later.
  void SetUploadRecorder(UploadRecorder record);
  /// The change recorder every task of the process shares; uploads into a
  /// task's workspace are recorded through it unless another recorder was set.
  ChangeRecorder& Changes() const { return *changes_; }
  /// {"backend", "mode", "allowYolo"}; a remote machine's workspace reports
  /// "remote-helper" and the machine.
  json::Value ExecInfo(const std::string& machine = "") const;
  /// The same for a task's workspace: "remote-helper" and the machine's
  /// name when the user's workspace lies on an existing machine of theirs;
  /// the local answer otherwise, a failed lookup included.
  json::Value ExecInfo(const context::Context& c, std::uint64_t user, const std::string& workspace) const;
  /// The session's to-do items in order; a failure is logged and gives none.
  std::vector<tools::AgentTodo> SessionTodos(const std::string& session) const;
  /// Pushes "agents-todos-updated" with the session's whole list.
  void PushTodos(const std::string& session) const;
  /// The tools of one session: the app's tools, and for a workspace on a
  /// machine the five file tools and a shell over that machine in place
  /// of the local ones. Fails with the store's error when the session's
  /// workspace or machine cannot be read.
  global::Result<std::vector<agentcore::ToolPtr>> SessionTools(const context::Context& c, const Session& task) const;
  /// After every turn: frees what the shell backend holds for the session.
  void OnRunEnd(const std::string& session) const;
  /// The connections to users' machines (set up with the store).
  const std::shared_ptr<remote::Manager>& Machines() const { return machines_; }
  /// The settings of one dial of the user's machine: the record, its
  /// decrypted key and the global "remote.helperAutoInstall"; the store's
  /// record-not-found error for a missing machine.
  global::Result<remote::MachineConfig> MachineLookup(const context::Context& c, std::uint64_t user,
                                                      const std::string& machine) const;
  /// The data URLs of a message's images in the user's workspace (the
  /// run engine's image callback).
  global::Result<std::vector<std::string>> ResolveImageAttachments(const context::Context& c, std::uint64_t user,
                                                                   const std::string& workspace,
                                                                   const std::vector<std::string>& paths) const;
  /// The kernel probe of the native backend's choice (a platform without
  /// Landlock answers 0); the running kernel's when not set. Before set-up.
  void SetLandlockProbe(exec::Probe probe) { landlock_probe_ = std::move(probe); }
  /// The native backend: probes with a 3-second limit; adds the shell tool.
  bool SetupLandlockBackend(std::shared_ptr<exec::LandlockManager> mgr);
  /// The container backend on the "exec.container.*" settings: pings the
  /// engine with a 3-second limit; adds the shell tool.
  bool SetupContainerBackend();
  /// The desktop notifications of tools and download links; its sink is
  /// the external API's live feed once that is connected.
  const std::shared_ptr<DesktopNotifier>& DesktopNotifications() const { return desktop_; }
  /// The ACP handle of a connection: the override's when one is set, else
  /// the one of the connection's data-source instance when that is already
  /// live (none is started here); null without one.
  std::shared_ptr<acpruntime::Handle> ACPHandle(std::uint64_t connection) const;
  /// Makes the outside coding agent of a deleted task's connection forget
  /// the agent session it holds for the task.
  void ReleaseACPSession(const std::string& task) const;
  /// Replaces the data-source lookup of ACPHandle (tests).
  void SetACPHandleOverride(std::function<std::shared_ptr<acpruntime::Handle>(std::uint64_t)> f);
  /// Keeps the AI-chat routes mounted on the compatibility group alive.
  void KeepChatRoutes(std::shared_ptr<ChatRoutes> routes) { chat_routes_ = std::move(routes); }

 private:
  /// Runs one step under its failure rule: an error or exception of a
  /// stopping step is returned, of any other logged as a warning.
  global::Error Step(std::string_view name, bool stops, const std::function<global::Error()>& fn);
  global::Error Slot(std::string_view name, bool stops, const SetupStep& slot, const SetupGroups& groups);
  void BuildToolKit();
  void BuildMachines();
  void BuildRunner();
  void ChooseBackend();
  /// Keeps `prov` as the exec provider and registers the shell tool over it.
  void UseBackend(std::shared_ptr<exec::Provider> prov);

  agentcore::Registry tools_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<MemoryStore> memory_;
  std::shared_ptr<MemoryService> memory_service_;
  std::shared_ptr<tools::Janitor> janitor_;
  std::shared_ptr<tools::HTTPFetchTool> fetch_;
  std::shared_ptr<const websearch::Engine> search_;
  std::shared_ptr<mcp::ServerManager> mcp_;
  mutable std::mutex mu_;
  std::shared_ptr<exec::Provider> exec_;
  SessionPush push_;
  std::shared_ptr<remote::Manager> machines_;
  std::shared_ptr<MachineRoutes> routes_;
  std::shared_ptr<ProjectRoutes> project_routes_;
  std::shared_ptr<FsRoutes> fs_routes_;
  UploadRecorder upload_record_;  // under mu_
  std::function<void(const std::vector<std::string>&)> purge_schedules_;  // under mu_
  std::shared_ptr<Schedules> schedules_;  // under mu_
  std::function<std::shared_ptr<acpruntime::Handle>(std::uint64_t)> acp_handle_;  // under mu_
  std::function<std::pair<UserTurnResult, global::Error>(const context::Context&, std::uint64_t, const std::string&,
                                                         const std::string&, const SendOptions&)>
      user_turn_;  // under mu_
  std::unique_ptr<ChangeRecorder> changes_;
  std::shared_ptr<ChangeRoutes> change_routes_;
  std::shared_ptr<DurabilityRoutes> durability_routes_;
  std::shared_ptr<TaskRoutes> task_routes_;
  std::shared_ptr<RunningTasks> running_;
  std::shared_ptr<ChatRoutes> chat_routes_;
  SetupSlots slots_;
  std::shared_ptr<DesktopNotifier> desktop_;
  exec::Probe landlock_probe_;
  // Last: its run threads use everything above and end before it does.
  std::unique_ptr<Runner> runner_;
};

/// Answers a store failure: record not found gives code 1018 and
/// `sentence`, an error wrapping ErrInvalidInput code 1009 with its own text,
/// anything else 1000 "Internal error."; each logged under "agents".
void ReplyStoreErr(web::Ctx& c, const global::Error& err, std::string_view sentence);

}  // namespace agents
