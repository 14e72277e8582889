#pragma once
// The agents app's project and workspace routes under its API prefix, for
// every signed-in user over their own rows. Paths pass the browse scope
// (and a machine's target check) before they are stored.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/agents/remote/manager.hpp"
#include "apps/agents/store.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace agents {

class ProjectRoutes {
 public:
  ProjectRoutes(Store* store, std::shared_ptr<remote::Manager> mgr) : store_(store), mgr_(std::move(mgr)) {}
  /// Mounts the eight routes; requests after `self` ended write nothing.
  static global::Error Mount(web::RouteGroup& api, const std::shared_ptr<ProjectRoutes>& self);

  void ListProjects(web::Ctx& c);
  void CreateProject(web::Ctx& c);
  void UpdateProject(web::Ctx& c);
  void DeleteProject(web::Ctx& c);
  void ListWorkspaces(web::Ctx& c);
  void CreateWorkspace(web::Ctx& c);
  void UpdateWorkspace(web::Ctx& c);
  void DeleteWorkspace(web::Ctx& c);

  /// {"id", "name", "online"} of the user's machine; none when it is not found.
  std::optional<json::Value> MachineSummary(const context::Context& c, std::uint64_t user,
                                            const std::string& machine) const;
  /// The workspace's fields plus "machine", its machine's summary, when it
  /// has a machine that is found.
  json::Value WorkspaceView(const context::Context& c, std::uint64_t user, const AgentWorkspace& w) const;
  /// Workspace ID -> summary (null when the machine row is missing) for
  /// the tasks' distinct workspaces that have a machine; local and
  /// unreadable workspaces get no entry.
  std::map<std::string, json::Value> SessionMachineSummaries(const context::Context& c, std::uint64_t user,
                                                             const std::vector<Session>& tasks) const;

 private:
  Store* store_;
  std::shared_ptr<remote::Manager> mgr_;
};

}  // namespace agents
