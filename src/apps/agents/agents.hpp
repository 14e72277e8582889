#pragma once
// The agents app: its store, its built-in tools and the shell backend that
// its settings choose. The run engine that calls the tools sits on top of
// this shell; until it exists, callers drive the tools through `Tools()`
// and end runs with `OnRunEnd`.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentcore/tools.hpp"
#include "apps/agents/changes.hpp"
#include "apps/agents/changes_routes.hpp"
#include "apps/agents/exec/exec.hpp"
#include "apps/agents/fs_routes.hpp"
#include "apps/agents/machines.hpp"
#include "apps/agents/memory_store.hpp"
#include "apps/agents/mcp/manager.hpp"
#include "apps/agents/remote/manager.hpp"
#include "apps/agents/settings.hpp"
#include "apps/agents/store.hpp"
#include "apps/agents/tools/fetch.hpp"
#include "apps/agents/tools/web_search.hpp"
#include "apps/agents/tools/shell.hpp"
#include "apps/agents/tools/tools.hpp"
#include "apps/app.hpp"
#include "db/db.hpp"
#include "global/json.hpp"

namespace web {
class Ctx;
}

namespace agents {

class MachineRoutes;
class ProjectRoutes;
class FsRoutes;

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
  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "agents"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t) const override { return {}; }
  std::string Author() const override;
  std::string CatalogSlug() const override { return "brimel-agents"; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again: a user created since the start gets
  /// the per-user rows.
  void ChangedToEnabled(std::uint64_t) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override { return std::nullopt; }
  std::string Description() const override { return "AI agents that work in your workspaces with tools."; }
  std::string Icon() const override { return "agents"; }
  std::string Name() const override { return "Agents"; }
  /// Declares the settings, opens the store, builds the tools, chooses the
  /// shell backend.
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "1.0.0"; }

  /// The same, over a given database (tests): migrates the store first.
  global::Error SetupWith(db::DB h);
  /// The same, over an opened and migrated store.
  global::Error SetupWithStore(std::unique_ptr<Store> st);

  const agentcore::Registry& Tools() const { return tools_; }
  Store* GetStore() const { return store_.get(); }
  /// The memory's store, opened at set-up; null when it could not be opened.
  MemoryStore* GetMemory() const { return memory_.get(); }
  /// Re-seals the memory projects' git tokens for a change of master secret.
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
  /// Installs the recorder of uploads into a task's workspace (change
  /// tracking fills it); kept for routes mounted later.
  void SetUploadRecorder(UploadRecorder record);
  /// The change recorder every task of the process shares; uploads into a
  /// task's workspace are recorded through it unless another recorder was set.
  ChangeRecorder& Changes() const { return *changes_; }
  /// {"backend", "mode", "allowYolo"}; a remote machine's workspace reports
  /// "remote-helper" and the machine.
  json::Value ExecInfo(const std::string& machine = "") const;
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
  /// The native backend: probes with a 3-second limit; adds the shell tool.
  bool SetupLandlockBackend(std::shared_ptr<exec::LandlockManager> mgr);
  /// The container backend on the "exec.container.*" settings: pings the
  /// engine with a 3-second limit; adds the shell tool.
  bool SetupContainerBackend();

 private:
  void ChooseBackend();
  /// Keeps `prov` as the exec provider and registers the shell tool over it.
  void UseBackend(std::shared_ptr<exec::Provider> prov);

  agentcore::Registry tools_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<MemoryStore> memory_;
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
  std::unique_ptr<ChangeRecorder> changes_;
  std::shared_ptr<ChangeRoutes> change_routes_;
};

/// Answers a store failure: record not found gives code 1018 and
/// `sentence`, an error wrapping ErrInvalidInput code 1009 with its own text,
/// anything else 1000 "Internal error."; each logged under "agents".
void ReplyStoreErr(web::Ctx& c, const global::Error& err, std::string_view sentence);

}  // namespace agents
