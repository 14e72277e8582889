// The file routes of the agents app.

#include "apps/agents/fs_routes.hpp"

#include "apps/agents/agents.hpp"
#include "apps/agents/context_files.hpp"
#include "apps/agents/internal/body.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/workspace_fs.hpp"
#include "files/files.hpp"
#include "files/server_paths.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace agents {

using internal::Body;
using internal::Log;
using internal::OptStrings;

namespace {

constexpr std::size_t kListBodyMax = 64 * 1024;

constexpr web::Route<FsRoutes> kRoutes[] = {
    {"POST", "/fs/list", &FsRoutes::List, {.max_body = kListBodyMax}},
    {"POST", "/fs/remote-list", &FsRoutes::RemoteList, {.max_body = kListBodyMax}},
    {"POST", "/fs/files", &FsRoutes::Files, {.max_body = kListBodyMax}},
    {"POST", "/workspaces/{id:string}/files", &FsRoutes::Upload, {.max_body = kUploadBodyMax}},
    {"GET", "/workspaces/{id:string}/file", &FsRoutes::Preview},
    {"GET", "/context-preview", &FsRoutes::ContextPreview},
    {"GET", "/context-files", &FsRoutes::ContextFiles},
};

// A failure answered with its own text and code 0.
void ReplyText(web::Ctx& c, const global::Error& err) { global::ReplyFail(c, Log(), 0, err.Text(), err); }
void ReplyText(web::Ctx& c, std::string_view text) { global::ReplyFail(c, Log(), 0, text); }

json::Value ToJSON(const fsbrowse::ListDirResponse& r) {
  json::Value files = json::Value::array();
  for (const fsbrowse::FileInfo& f : r.Files)
    files.push_back(
        {{"name", f.Name}, {"path", f.Path}, {"isDir", f.IsDir}, {"isSymlink", f.IsSymlink}, {"size", f.Size}});
  json::Value out{{"currentPath", r.CurrentPath}, {"files", files}};
  if (!r.ScopeRoot.empty()) out["scopeRoot"] = r.ScopeRoot;
  return out;
}

}  // namespace

std::uint64_t FsRoutes::User(web::Ctx& c) const { return user_of_ ? user_of_(c) : session::GetUserID(c); }

global::Error FsRoutes::Mount(web::RouteGroup& api, const std::shared_ptr<FsRoutes>& self) {
  return web::Mount(api, std::weak_ptr<FsRoutes>(self), kRoutes);
}

void FsRoutes::List(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  auto root = FsScopeRoot(User(c));
  if (!root.ok()) return ReplyText(c, root.error());
  auto rel = FsScopeRel((*root)->Path(), json::StringOr(b, "path"));
  if (!rel.ok()) return ReplyText(c, rel.error());
  // The server's own files are neither listed nor listable, in any mode.
  if (files::IsServerPath(files::JoinPath({(*root)->Path(), *rel}))) return ReplyText(c, ErrOutsideBrowseScope);
  auto list = fsbrowse::ListDir(**root, *rel, json::StringOr(b, "filter"),
                                OptStrings(b, "extensions").value_or(std::vector<std::string>{}));
  if (!list.ok()) return ReplyText(c, list.error());
  const std::string& base = (*root)->Path();
  auto abs = [&](const std::string& p) { return files::CleanPath(base + "/" + p); };
  list->CurrentPath = abs(list->CurrentPath);
  // A file path lists its parent, which is judged as well.
  if (files::IsServerPath(list->CurrentPath)) return ReplyText(c, ErrOutsideBrowseScope);
  for (fsbrowse::FileInfo& f : list->Files) f.Path = abs(f.Path);
  list->ScopeRoot = base;
  global::ReplyOK(c, ToJSON(*list));
}

void FsRoutes::RemoteList(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  const std::uint64_t uid = User(c);
  const std::string id = json::StringOr(b, "machineId");
  auto m = store_->GetMachine(c.Context(), uid, id);
  if (!m.ok()) return ReplyStoreErr(c, m.error(), "Machine not found.");
  auto t = MachineTransport(*store_, uid, id);
  if (!t) return ReplyText(c, global::Sprintf("machine %q has no transport", m->Name));
  auto home = homes_.Home(id, t);
  if (!home.ok()) return ReplyText(c, global::Sprintf("machine %q is unreachable: %v", m->Name, home.error()));
  auto list = RemoteListDir(*t, *home, json::StringOr(b, "path"), json::StringOr(b, "filter"),
                            OptStrings(b, "extensions").value_or(std::vector<std::string>{}));
  if (!list.ok()) return ReplyText(c, list.error());
  global::ReplyOK(c, ToJSON(*list));
}

void FsRoutes::Files(web::Ctx& c) {
  json::Value b;
  if (!Body(c, b)) return;
  auto list = WorkspaceFileList(c.Context(), *store_, User(c), json::StringOr(b, "workspaceID"));
  if (!list.ok()) return ReplyStoreErr(c, list.error(), "Workspace not found.");
  global::ReplyOK(c, json::Value{{"path", list->path}, {"files", list->files}, {"truncated", list->truncated}});
}

void FsRoutes::Upload(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  const std::string id(c.Param("id"));
  auto w = store_->GetWorkspace(c.Context(), uid, id);
  if (!w.ok()) return ReplyStoreErr(c, w.error(), "Workspace not found.");
  auto form = web::ParseMultipart(c.Header("Content-Type"), c.Body());
  const web::FormFile* file = form.ok() ? form->File("file") : nullptr;
  if (file == nullptr) return ReplyText(c, "Missing file field.");
  if (static_cast<std::int64_t>(file->data.size()) > kUploadFileMax)
    return ReplyText(c, "File exceeds the upload size cap.");
  auto stored = UploadToWorkspace(c.Context(), *store_, uid, id, file->filename, file->data);
  if (!stored.ok()) return ReplyStoreErr(c, stored.error(), "Upload failed.");
  const std::string task(c.Query("sessionID"));
  UploadRecorder record;
  {
    std::lock_guard lock(record_mu_);
    record = record_;
  }
  if (!task.empty() && record) {
    // A task that cannot be read records nothing; the upload stands.
    auto s = store_->GetSession(c.Context(), uid, task);
    if (s.ok() && s->WorkspaceID == id) record(c.Context(), uid, task, id, *stored, file->data);
  }
  global::ReplyOK(c, json::Value{{"path", *stored}});
}

void FsRoutes::Preview(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  const std::string id(c.Param("id"));
  if (auto w = store_->GetWorkspace(c.Context(), uid, id); !w.ok()) {
    if (!w.error().Is(global::errs::kNotFound)) Log().Errorf("preview workspace %s: %v", id, w.error());
    c.Status(404);
    return;
  }
  auto img = WorkspaceImagePreview(c.Context(), *store_, uid, id, std::string(c.Query("path")));
  if (!img.ok()) {
    c.Status(400);
    return ReplyText(c, img.error());
  }
  c.Set("Cache-Control", "private, max-age=3600");
  c.Send(std::move(img->second), img->first);
}

void FsRoutes::ContextPreview(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  const std::string ws(c.Query("workspaceID"));
  auto list = ResolveContext(c.Context(), *store_, uid, ws, std::string(c.Query("cwd")));
  if (!list.ok()) return ReplyStoreErr(c, list.error(), "Workspace not found.");
  const std::vector<std::string> kept = ContextScopeFilter(c.Context(), *store_, uid, ws)(*list);
  global::ReplyOK(c, json::Value{{"files", kept.empty() ? json::Value(nullptr) : json::Value(kept)}});
}

void FsRoutes::ContextFiles(web::Ctx& c) {
  const std::uint64_t uid = User(c);
  const std::string ws(c.Query("workspaceID"));
  auto list = ResolveContext(c.Context(), *store_, uid, ws, "");
  if (!list.ok()) return ReplyStoreErr(c, list.error(), "Workspace not found.");
  json::Value out = json::Value::array();
  for (const std::string& p : ContextScopeFilter(c.Context(), *store_, uid, ws)(*list))
    out.push_back(ToJSON(ReadWorkspaceContextFile(c.Context(), *store_, uid, ws, p)));
  global::ReplyOK(c, out);
}

}  // namespace agents
