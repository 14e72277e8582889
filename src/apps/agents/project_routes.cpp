// The routes through which users keep their projects and the workspaces
// of each.

#include "apps/agents/project_routes.hpp"

#include <set>

#include "apps/agents/agents.hpp"
#include "apps/agents/browse_scope.hpp"
#include "apps/agents/internal/body.hpp"
#include "apps/agents/internal/log.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Body;
using internal::Log;
using internal::Opt;
using internal::OptStrings;

namespace {

constexpr std::size_t kProjectBodyMax = 1024 * 1024;

constexpr web::Route<ProjectRoutes> kRoutes[] = {
    {"GET", "/projects", &ProjectRoutes::ListProjects},
    {"POST", "/projects", &ProjectRoutes::CreateProject, {.max_body = kProjectBodyMax}},
    {"PUT", "/projects/{id:string}", &ProjectRoutes::UpdateProject, {.max_body = kProjectBodyMax}},
    {"DELETE", "/projects/{id:string}", &ProjectRoutes::DeleteProject},
    {"GET", "/projects/{id:string}/workspaces", &ProjectRoutes::ListWorkspaces},
    {"POST", "/projects/{id:string}/workspaces", &ProjectRoutes::CreateWorkspace, {.max_body = kProjectBodyMax}},
    {"PUT", "/workspaces/{id:string}", &ProjectRoutes::UpdateWorkspace, {.max_body = kProjectBodyMax}},
    {"DELETE", "/workspaces/{id:string}", &ProjectRoutes::DeleteWorkspace},
};

// A refused scope or target check: its own text, code 0.
void ReplyRefused(web::Ctx& c, const global::Error& err) { global::ReplyFail(c, Log(), 0, err.Text(), err); }

}  // namespace

global::Error ProjectRoutes::Mount(web::RouteGroup& api, const std::shared_ptr<ProjectRoutes>& self) {
  return web::Mount(api, std::weak_ptr<ProjectRoutes>(self), kRoutes);
}

std::optional<json::Value> ProjectRoutes::MachineSummary(const context::Context& c, std::uint64_t user,
                                                         const std::string& machine) const {
  auto m = store_->GetMachine(c, user, machine);
  if (!m.ok()) return std::nullopt;
  const bool online = mgr_ && mgr_->Status(user, machine).Online;
  return json::Value{{"id", m->ID}, {"name", m->Name}, {"online", online}};
}

json::Value ProjectRoutes::WorkspaceView(const context::Context& c, std::uint64_t user,
                                         const AgentWorkspace& w) const {
  json::Value v = ToJSON(w);
  if (!w.MachineID.empty())
    if (auto s = MachineSummary(c, user, w.MachineID)) v["machine"] = std::move(*s);
  return v;
}

std::map<std::string, json::Value> ProjectRoutes::SessionMachineSummaries(const context::Context& c,
                                                                          std::uint64_t user,
                                                                          const std::vector<Session>& tasks) const {
  std::map<std::string, json::Value> out;
  std::set<std::string> seen;
  for (const Session& s : tasks) {
    if (s.WorkspaceID.empty() || !seen.insert(s.WorkspaceID).second) continue;
    auto w = store_->GetWorkspace(c, user, s.WorkspaceID);
    if (!w.ok() || w->MachineID.empty()) continue;
    auto summary = MachineSummary(c, user, w->MachineID);
    out[s.WorkspaceID] = summary ? std::move(*summary) : json::Value(nullptr);
  }
  return out;
}

void ProjectRoutes::ListProjects(web::Ctx& c) {
  auto list = store_->ListProjects(c.Context(), session::GetUserID(c));
  if (!list.ok()) return ReplyStoreErr(c, list.error(), "Failed to list projects.");
  json::Value out = json::Value::array();
  for (const AgentProject& p : *list) out.push_back(ToJSON(p));
  global::ReplyOK(c, out);
}

void ProjectRoutes::CreateProject(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  const std::uint64_t uid = session::GetUserID(c);
  const std::vector<std::string> roots = OptStrings(b, "roots").value_or(std::vector<std::string>{});
  const std::vector<std::string> pinned = OptStrings(b, "pinnedContext").value_or(std::vector<std::string>{});
  if (auto err = ValidateRootsScope(uid, roots)) return ReplyRefused(c, err);
  if (auto err = ValidateRootsScope(uid, pinned)) return ReplyRefused(c, err);
  auto p = store_->CreateProject(c.Context(), uid, json::StringOr(b, "name"), roots, pinned);
  if (!p.ok()) return ReplyStoreErr(c, p.error(), "Failed to create project.");
  global::ReplyOK(c, ToJSON(*p));
}

void ProjectRoutes::UpdateProject(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  const std::uint64_t uid = session::GetUserID(c);
  ProjectUpdate u;
  u.Name = Opt<std::string>(b, "name");
  u.Roots = OptStrings(b, "roots");
  u.PinnedContext = OptStrings(b, "pinnedContext");
  u.ContextExpr = Opt<std::string>(b, "contextExpr");
  for (const auto* list : {&u.Roots, &u.PinnedContext})
    if (*list)
      if (auto err = ValidateRootsScope(uid, **list)) return ReplyRefused(c, err);
  auto p = store_->UpdateProject(c.Context(), uid, std::string(c.Param("id")), u);
  if (!p.ok()) return ReplyStoreErr(c, p.error(), "Project not found.");
  global::ReplyOK(c, ToJSON(*p));
}

void ProjectRoutes::DeleteProject(web::Ctx& c) {
  // Tasks are never deleted from here; they lose their project.
  if (auto err = store_->DeleteProject(c.Context(), session::GetUserID(c), std::string(c.Param("id")), false))
    return ReplyStoreErr(c, err, "Project not found.");
  global::ReplyOK(c, json::Value{{"ok", true}});
}

void ProjectRoutes::ListWorkspaces(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  auto list = store_->ListWorkspaces(c.Context(), uid, std::string(c.Param("id")));
  if (!list.ok()) return ReplyStoreErr(c, list.error(), "Project not found.");
  json::Value out = json::Value::array();
  for (const AgentWorkspace& w : *list) out.push_back(WorkspaceView(c.Context(), uid, w));
  global::ReplyOK(c, out);
}

void ProjectRoutes::CreateWorkspace(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  const std::uint64_t uid = session::GetUserID(c);
  const std::string path = json::StringOr(b, "path"), machine = json::StringOr(b, "machineId");
  if (auto err = ValidateWorkspaceTarget(c.Context(), *store_, uid, machine, path)) return ReplyRefused(c, err);
  auto w = store_->CreateWorkspace(c.Context(), uid, std::string(c.Param("id")), json::StringOr(b, "name"), path,
                                   machine);
  if (!w.ok()) return ReplyStoreErr(c, w.error(), "Project not found.");
  global::ReplyOK(c, WorkspaceView(c.Context(), uid, *w));
}

void ProjectRoutes::UpdateWorkspace(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  const std::uint64_t uid = session::GetUserID(c);
  const std::string id(c.Param("id"));
  WorkspaceUpdate u;
  u.Name = Opt<std::string>(b, "name");
  u.Path = Opt<std::string>(b, "path");
  u.MachineID = Opt<std::string>(b, "machineId");
  if (u.Path) {
    std::string machine;
    if (u.MachineID) {
      machine = *u.MachineID;
    } else if (auto w = store_->GetWorkspace(c.Context(), uid, id); w.ok()) {
      machine = w->MachineID;
    }
    if (auto err = ValidateWorkspaceTarget(c.Context(), *store_, uid, machine, *u.Path)) return ReplyRefused(c, err);
  }
  auto w = store_->UpdateWorkspace(c.Context(), uid, id, u);
  if (!w.ok()) return ReplyStoreErr(c, w.error(), "Workspace not found.");
  global::ReplyOK(c, WorkspaceView(c.Context(), uid, *w));
}

void ProjectRoutes::DeleteWorkspace(web::Ctx& c) {
  if (auto err = store_->DeleteWorkspace(c.Context(), session::GetUserID(c), std::string(c.Param("id"))))
    return ReplyStoreErr(c, err, "Workspace not found.");
  global::ReplyOK(c, json::Value{{"ok", true}});
}

}  // namespace agents
