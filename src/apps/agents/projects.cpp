// The project and workspace operations of the agents store and their
// records.

#include "apps/agents/projects.hpp"

#include <algorithm>
#include <chrono>
#include <set>

#include "apps/agents/store.hpp"
#include "clk/clock.hpp"
#include "db/dialect.hpp"
#include "db/fits.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "global/format.hpp"

namespace agents {

void AgentProject::Describe(rec::Record<AgentProject>& r) {
  r.Name("agents.AgentProject").Table("agent_projects");
  r.Field("ID", &AgentProject::ID).Json("ID").Column("id").Size(64).PrimaryKey();
  r.Field("UserID", &AgentProject::UserID).Json("UserID").Column("user_id").Index();
  r.Field("Name", &AgentProject::Name).Json("Name").Column("name").Size(255);
  r.Field("Roots", &AgentProject::Roots).Json("Roots").Column("roots").Type("text");
  r.Field("PinnedContext", &AgentProject::PinnedContext).Json("PinnedContext").Column("pinned_context").Type("text");
  r.Field("ContextExpr", &AgentProject::ContextExpr).Json("ContextExpr").Column("context_expr").Type("text");
  r.Field("CreatedAt", &AgentProject::CreatedAt).Json("CreatedAt").Column("created_at");
  r.Field("UpdatedAt", &AgentProject::UpdatedAt).Json("UpdatedAt").Column("updated_at");
}

void AgentWorkspace::Describe(rec::Record<AgentWorkspace>& r) {
  r.Name("agents.AgentWorkspace").Table("agent_workspaces");
  r.Field("ID", &AgentWorkspace::ID).Json("ID").Column("id").Size(64).PrimaryKey();
  r.Field("ProjectID", &AgentWorkspace::ProjectID).Json("ProjectID").Column("project_id").Size(64).Index();
  r.Field("UserID", &AgentWorkspace::UserID).Json("UserID").Column("user_id").Index();
  r.Field("Name", &AgentWorkspace::Name).Json("Name").Column("name").Size(255);
  r.Field("Path", &AgentWorkspace::Path).Json("Path").Column("path").Size(1024);
  r.Field("MachineID", &AgentWorkspace::MachineID).Json("MachineID").Column("machine_id").Size(64).Default("''");
}

namespace {

// The stored lists are written by EncodePathList: a JSON array of plain
// strings. Such a list is read here in one pass; anything else (escapes,
// bytes outside ASCII, a malformed text) leaves `ok` false for the full
// parser to decide.
std::vector<std::string> DecodePlainPathList(std::string_view s, bool& ok) {
  ok = false;
  std::vector<std::string> out;
  std::size_t i = 0;
  auto space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  space();
  if (i == s.size() || s[i++] != '[') return {};
  space();
  if (i < s.size() && s[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (i == s.size() || s[i++] != '"') return {};
      const std::size_t start = i;
      while (i < s.size() && s[i] != '"') {
        const auto ch = static_cast<unsigned char>(s[i]);
        if (ch == '\\' || ch < 0x20 || ch >= 0x80) return {};
        ++i;
      }
      if (i == s.size()) return {};
      out.emplace_back(s.substr(start, i - start));
      ++i;
      space();
      if (i == s.size()) return {};
      if (s[i] == ']') {
        ++i;
        break;
      }
      if (s[i++] != ',') return {};
      space();
    }
  }
  space();
  if (i != s.size()) return {};
  ok = true;
  return out;
}

}  // namespace

std::vector<std::string> DecodePathList(const std::string& stored) {
  if (stored.empty()) return {};
  bool plain = false;
  std::vector<std::string> fast = DecodePlainPathList(stored, plain);
  if (plain) return fast;
  auto v = json::Parse(stored);
  if (!v.ok() || !v->is_array()) return {};
  std::vector<std::string> out;
  for (const json::Value& e : *v) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::string EncodePathList(const std::vector<std::string>& list) { return json::Value(list).dump(); }

json::Value ToJSON(const AgentProject& p) {
  return json::Value{{"ID", p.ID},
                     {"UserID", p.UserID},
                     {"Name", p.Name},
                     {"Roots", DecodePathList(p.Roots)},
                     {"PinnedContext", DecodePathList(p.PinnedContext)},
                     {"ContextExpr", p.ContextExpr},
                     {"CreatedAt", p.CreatedAt},
                     {"UpdatedAt", p.UpdatedAt}};
}

json::Value ToJSON(const AgentWorkspace& w) {
  return json::Value{{"ID", w.ID},           {"ProjectID", w.ProjectID}, {"UserID", w.UserID},
                     {"Name", w.Name},       {"Path", w.Path},           {"MachineID", w.MachineID}};
}

namespace {

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clk::Default().Now().time_since_epoch()).count();
}

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

global::Error CheckMachine(const db::DB& tx, std::uint64_t user, const std::string& machine) {
  auto n = tx.Count<AgentMachine>("id = ? AND user_id = ?", {machine, user});
  if (!n.ok()) return n.error();
  if (*n == 0) return global::Errorf("%w: machine %s not found for this user", ErrInvalidInput, machine);
  return {};
}

// The uniqueness rules of a workspace within its project; `self` is left
// out of the comparison.
global::Error CheckWorkspaceUnique(const db::DB& tx, std::uint64_t user, const AgentWorkspace& w,
                                   const std::string& self) {
  auto same_path = tx.Count<AgentWorkspace>("project_id = ? AND user_id = ? AND machine_id = ? AND path = ? AND id <> ?",
                                            {w.ProjectID, user, w.MachineID, w.Path, self});
  if (!same_path.ok()) return same_path.error();
  if (*same_path > 0) return global::Errorf("%w: workspace path already exists", ErrInvalidInput);
  auto same_name =
      tx.Count<AgentWorkspace>("project_id = ? AND user_id = ? AND name = ? AND id <> ?", {w.ProjectID, user, w.Name, self});
  if (!same_name.ok()) return same_name.error();
  if (*same_name > 0) return global::Errorf("%w: workspace name already exists", ErrInvalidInput);
  return {};
}

}  // namespace

global::Result<std::vector<std::string>> NormaliseRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& r : roots) {
    const std::string clean = r.empty() ? std::string() : files::CleanPath(r);
    if (clean.empty() || clean[0] != '/')
      return global::Errorf("%w: root path %q must be absolute", ErrInvalidInput, r);
    if (seen.insert(clean).second) out.push_back(clean);
  }
  return out;
}

global::Result<std::string> CleanWorkspacePath(const std::string& path) {
  const std::string clean = files::CleanPath(path);
  if (clean.empty() || clean[0] != '/')
    return global::Errorf("%w: workspace path %q must be absolute", ErrInvalidInput, path);
  return clean;
}

global::Result<AgentProject> Store::CreateProject(const context::Context& c, std::uint64_t user,
                                                  const std::string& name, const std::vector<std::string>& roots,
                                                  const std::vector<std::string>& pinned) const {
  if (Trim(name).empty()) return global::Errorf("%w: project name is required", ErrInvalidInput);
  auto clean = NormaliseRoots(roots);
  if (!clean.ok()) return clean.error();
  AgentProject p;
  p.ID = NewSessionID();
  p.UserID = user;
  p.Name = name;
  p.Roots = EncodePathList(*clean);
  p.PinnedContext = EncodePathList(pinned);
  p.CreatedAt = p.UpdatedAt = NowMillis();
  if (auto err = db_.WithContext(c).Insert(p)) return err;
  return p;
}

global::Result<AgentProject> Store::UpdateProject(const context::Context& c, std::uint64_t user,
                                                  const std::string& id, const ProjectUpdate& u) const {
  AgentProject out;
  global::Error err = db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    auto lock = tx.Query("SELECT id FROM agent_projects WHERE id = ? AND user_id = ?" + db::ForUpdate(tx.GetDialect()),
                         {id, user});
    if (!lock.ok()) return lock.error();
    if (lock->empty()) return global::Errorf("project %s: %w", id, global::errs::kNotFound);
    auto p = tx.First<AgentProject>("id = ? AND user_id = ?", {id, user});
    if (!p.ok()) return p.error();
    if (u.Name) {
      if (Trim(*u.Name).empty()) return global::Errorf("%w: project name is required", ErrInvalidInput);
      p->Name = *u.Name;
    }
    if (u.Roots) {
      auto clean = NormaliseRoots(*u.Roots);
      if (!clean.ok()) return clean.error();
      p->Roots = EncodePathList(*clean);
    }
    if (u.PinnedContext) p->PinnedContext = EncodePathList(*u.PinnedContext);
    if (u.ContextExpr) p->ContextExpr = *u.ContextExpr;
    p->UpdatedAt = NowMillis();
    if (auto n = tx.Update(*p); !n.ok()) return n.error();
    out = std::move(p).value();
    return {};
  });
  if (err) return err;
  return out;
}

global::Error Store::DeleteProject(const context::Context& c, std::uint64_t user, const std::string& id,
                                   bool tasks) {
  const db::DB h = db_.WithContext(c);
  if (tasks) {
    auto rows = h.Query("SELECT id FROM agent_sessions WHERE user_id = ? AND project_id = ? AND deleted_at IS NULL "
                        "ORDER BY created_at, id",
                        {user, id});
    if (!rows.ok()) return global::Errorf("collect project tasks: %w", rows.error());
    for (const auto& row : rows->rows) {
      const std::string task = row[0].Text();
      global::Error err = SoftDeleteSession(c, user, task, true);
      if (err.Is(global::errs::kNotFound)) continue;
      if (err) return global::Errorf("delete project task %s: %w", task, err);
    }
  }
  return h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto n = tx.Exec("UPDATE agent_sessions SET project_id = '', workspace_id = '' "
                         "WHERE user_id = ? AND project_id = ? AND deleted_at IS NULL",
                         {user, id});
        !n.ok())
      return global::Errorf("detach project sessions: %w", n.error());
    if (auto n = tx.Exec("DELETE FROM agent_workspaces WHERE project_id = ? AND user_id = ?", {id, user}); !n.ok())
      return global::Errorf("delete project workspaces: %w", n.error());
    auto n = tx.Exec("DELETE FROM agent_projects WHERE id = ? AND user_id = ?", {id, user});
    if (!n.ok()) return n.error();
    if (*n == 0) return global::Errorf("project %s: %w", id, global::errs::kNotFound);
    return {};
  });
}

global::Result<std::vector<AgentProject>> Store::ListProjects(const context::Context& c, std::uint64_t user) const {
  return db_.WithContext(c).Find<AgentProject>("user_id = ?", {user}, db::FindOptions{.order = "name ASC, id ASC"});
}

global::Result<AgentProject> Store::GetProject(const context::Context& c, std::uint64_t user,
                                               const std::string& id) const {
  return db_.WithContext(c).First<AgentProject>("id = ? AND user_id = ?", {id, user});
}

global::Result<AgentWorkspace> Store::CreateWorkspace(const context::Context& c, std::uint64_t user,
                                                      const std::string& project, const std::string& name,
                                                      const std::string& path, const std::string& machine) const {
  AgentWorkspace w;
  global::Error err = db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    auto p = tx.First<AgentProject>("id = ? AND user_id = ?", {project, user});
    if (!p.ok()) return p.error();
    if (Trim(name).empty()) return global::Errorf("%w: workspace name is required", ErrInvalidInput);
    if (!machine.empty())
      if (auto e = CheckMachine(tx, user, machine)) return e;
    auto clean = CleanWorkspacePath(path);
    if (!clean.ok()) return clean.error();
    w.ID = NewSessionID();
    w.ProjectID = project;
    w.UserID = user;
    w.Name = name;
    w.Path = *clean;
    w.MachineID = machine;
    if (auto e = CheckWorkspaceUnique(tx, user, w, "")) return e;
    return tx.Insert(w);
  });
  if (err) return err;
  return w;
}

global::Result<AgentWorkspace> Store::UpdateWorkspace(const context::Context& c, std::uint64_t user,
                                                      const std::string& id, const WorkspaceUpdate& u) const {
  AgentWorkspace out;
  global::Error err = db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    auto w = tx.First<AgentWorkspace>("id = ? AND user_id = ?", {id, user});
    if (!w.ok()) return w.error();
    if (u.Name) {
      if (Trim(*u.Name).empty()) return global::Errorf("%w: workspace name is required", ErrInvalidInput);
      w->Name = *u.Name;
    }
    if (u.Path) {
      auto clean = CleanWorkspacePath(*u.Path);
      if (!clean.ok()) return clean.error();
      w->Path = *clean;
    }
    if (u.MachineID) {
      const std::string machine = Trim(*u.MachineID);
      if (!machine.empty())
        if (auto e = CheckMachine(tx, user, machine)) return e;
      w->MachineID = machine;
    }
    if (auto e = CheckWorkspaceUnique(tx, user, *w, w->ID)) return e;
    for (auto [field, value] : {std::pair<std::string_view, const std::string*>{"Name", &w->Name},
                                {"Path", &w->Path}, {"MachineID", &w->MachineID}}) {
      if (auto e = db::CheckFits<AgentWorkspace>(field, *value)) return e;
    }
    auto n = tx.Exec("UPDATE agent_workspaces SET name = ?, path = ?, machine_id = ? WHERE id = ? AND user_id = ?",
                     {w->Name, w->Path, w->MachineID, id, user});
    if (!n.ok()) return n.error();
    out = std::move(w).value();
    return {};
  });
  if (err) return err;
  return out;
}

global::Error Store::DeleteWorkspace(const context::Context& c, std::uint64_t user, const std::string& id) const {
  return db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    if (auto n = tx.Exec("UPDATE agent_sessions SET workspace_id = '' "
                         "WHERE user_id = ? AND workspace_id = ? AND deleted_at IS NULL",
                         {user, id});
        !n.ok())
      return global::Errorf("detach workspace sessions: %w", n.error());
    auto n = tx.Exec("DELETE FROM agent_workspaces WHERE id = ? AND user_id = ?", {id, user});
    if (!n.ok()) return n.error();
    if (*n == 0) return global::Errorf("workspace %s: %w", id, global::errs::kNotFound);
    return {};
  });
}

global::Result<std::vector<AgentWorkspace>> Store::ListWorkspaces(const context::Context& c, std::uint64_t user,
                                                                  const std::string& project) const {
  if (auto p = GetProject(c, user, project); !p.ok()) return p.error();
  return db_.WithContext(c).Find<AgentWorkspace>("project_id = ? AND user_id = ?", {project, user},
                                                 db::FindOptions{.order = "name ASC, id ASC"});
}

global::Result<AgentWorkspace> Store::GetWorkspace(const context::Context& c, std::uint64_t user,
                                                   const std::string& id) const {
  return db_.WithContext(c).First<AgentWorkspace>("id = ? AND user_id = ?", {id, user});
}

global::Result<std::vector<std::string>> Store::ProjectScopeRoots(const context::Context& c, std::uint64_t user,
                                                                  const std::string& project) const {
  auto read = ProjectScope(c, user, project);
  if (!read.ok()) return read.error();
  return std::move(read->Roots);
}

global::Result<ProjectScopeRead> Store::ProjectScope(const context::Context& c, std::uint64_t user,
                                                     const std::string& project) const {
  // One read for the project and its workspaces: every scope open of a task
  // asks for both.
  auto rows = db_.WithContext(c).Query(
      "SELECT p.roots, w.id, w.name, w.path, w.machine_id FROM agent_projects p LEFT JOIN agent_workspaces w"
      " ON w.project_id = p.id AND w.user_id = p.user_id WHERE p.id = ? AND p.user_id = ?",
      {project, user});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return global::Errorf("project %s: %w", project, global::errs::kNotFound);
  ProjectScopeRead out;
  std::vector<std::string> all = DecodePathList(rows->rows[0][0].Text());
  for (const auto& row : rows->rows) {
    if (row[1].IsNull()) continue;  // no workspace: the join's one row
    AgentWorkspace w{.ID = row[1].Text(),
                     .ProjectID = project,
                     .UserID = user,
                     .Name = row[2].Text(),
                     .Path = row[3].IsNull() ? std::string() : row[3].Text(),
                     .MachineID = row[4].IsNull() ? std::string() : row[4].Text()};
    if (!w.Path.empty()) all.push_back(w.Path);
    out.Workspaces.push_back(std::move(w));
  }
  std::set<std::string> seen;
  for (const std::string& r : all) {
    if (r.empty()) continue;
    const std::string clean = files::CleanPath(r);
    if (clean[0] != '/' || !seen.insert(clean).second) continue;
    out.Roots.push_back(clean);
  }
  std::stable_sort(out.Roots.begin(), out.Roots.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

}  // namespace agents
