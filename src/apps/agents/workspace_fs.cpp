// Opening a task's scope and the file access over its local and remote
// roots.

#include "apps/agents/workspace_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "accessctl/access.hpp"
#include "apps/agents/browse_scope.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/settings.hpp"
#include "apps/agents/tools/internal/fsops.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "files/server_paths.hpp"
#include "global/format.hpp"

namespace agents {

using internal::Log;
namespace fsops = tools::fsops;

namespace {

constexpr std::string_view kNoise[] = {".git", "node_modules", "__pycache__"};
constexpr std::int64_t kNanos = 1'000'000'000;
constexpr std::size_t kRmOutputTail = 200;

bool IsNoise(std::string_view name) {
  for (std::string_view n : kNoise)
    if (name == n) return true;
  return false;
}

bool NotExist(const global::Error& err) { return files::PathErrorCode(err) == ENOENT; }

global::Result<DirHandle> OpenHandle(const std::string& path) {
  auto fd = files::OpenDirectory(path);
  if (!fd.ok()) return fd.error();
  return DirHandle(std::make_shared<const files::UniqueFd>(std::move(fd).value()));
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

class LocalFS : public FsAccess {
 public:
  explicit LocalFS(DirHandle root) : root_(std::move(root)) {}

  global::Result<std::string> ReadFile(const std::string& rel, std::int64_t limit) override {
    auto fd = fsops::Open(root_, rel, O_RDONLY);
    if (!fd.ok()) return fd.error();
    return fsops::ReadUpTo(fd->Get(), limit < 0 ? 0 : static_cast<std::size_t>(limit));
  }
  global::Error Remove(const std::string& rel) override {
    global::Error err = fsops::Remove(root_, rel);
    return err && !NotExist(err) ? err : global::Error{};
  }
  global::Result<WsFileState> Stat(const std::string& rel) override {
    auto st = fsops::Stat(root_, rel);
    if (!st.ok()) {
      if (NotExist(st.error())) return WsFileState{};
      return st.error();
    }
    return WsFileState{.Exists = true,
                       .Size = static_cast<std::int64_t>(st->st_size),
                       .Mtime = static_cast<std::int64_t>(st->st_mtim.tv_sec) * kNanos + st->st_mtim.tv_nsec};
  }
  global::Result<std::vector<WalkEntry>> Walk() override { return WalkWorkspace(root_); }
  global::Error WriteFile(const std::string& rel, const std::string& bytes) override {
    const std::string parent = files::CleanPath(rel.find('/') == std::string::npos ? "." : rel.substr(0, rel.rfind('/')));
    if (parent != ".")
      if (auto err = fsops::MkdirAll(root_, parent, 0755)) return err;
    auto fd = fsops::Open(root_, rel, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd.ok()) return fd.error();
    return fsops::WriteAll(fd->Get(), bytes, rel);
  }

 private:
  DirHandle root_;
};

class MachineFS : public FsAccess {
 public:
  MachineFS(std::shared_ptr<remote::Transport> t, std::string root, std::string session)
      : t_(std::move(t)), root_(std::move(root)), session_(std::move(session)) {}

  global::Result<std::string> ReadFile(const std::string& rel, std::int64_t limit) override {
    auto data = t_->ReadFile(Full(rel));
    if (!data.ok()) return data.error();
    if (limit >= 0 && static_cast<std::int64_t>(data->size()) > limit) data->resize(static_cast<std::size_t>(limit));
    return data;
  }
  global::Error Remove(const std::string& rel) override {
    remote::ExecResult r = t_->Exec(session_, root_, {"rm", "-f", "--", Full(rel)}, {}, 15);
    if (r.Err) return r.Err;
    if (r.ExitCode == 0) return {};
    std::string out = Trim(r.Output);
    if (out.size() > kRmOutputTail) out = out.substr(out.size() - kRmOutputTail);
    return global::Errorf("rm %s: %s", rel, out);
  }
  global::Result<WsFileState> Stat(const std::string& rel) override {
    auto st = t_->Stat(Full(rel));
    if (!st.ok()) {
      if (st.error().Is(remote::ErrNotExist)) return WsFileState{};
      return st.error();
    }
    if (st->IsDir) return global::Errorf("%s: not a regular file", rel);
    return WsFileState{.Exists = true, .Size = st->Size, .Mtime = st->MtimeUnix * kNanos};
  }
  global::Result<std::vector<WalkEntry>> Walk() override {
    auto snap = t_->Snapshot({root_}, true);
    if (!snap.ok()) return snap.error();
    const std::string prefix = root_ == "/" ? "/" : root_ + "/";
    std::vector<WalkEntry> out;
    for (const auto& [path, st] : *snap) {
      if (!st.Exists || path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string rel = path.substr(prefix.size());
      if (HasWalkNoiseSegment(rel)) continue;
      out.push_back({.Path = rel, .Size = st.Size, .Mtime = st.MtimeUnix * kNanos, .Hash = st.Sha256});
    }
    return out;
  }
  global::Error WriteFile(const std::string& rel, const std::string& bytes) override {
    return t_->WriteFile(Full(rel), bytes, 0644);
  }

 private:
  std::string Full(const std::string& rel) const { return files::CleanPath(root_ + "/" + rel); }

  std::shared_ptr<remote::Transport> t_;
  std::string root_, session_;
};

}  // namespace

void CloseScope(ScopeList& scope) {
  for (RootRef& r : scope) r.Root.reset();
}

bool HasWalkNoiseSegment(std::string_view rel) {
  std::size_t start = 0;
  while (start <= rel.size()) {
    const std::size_t end = rel.find('/', start);
    if (IsNoise(rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

namespace {

// Appends the regular files below the open directory `dir_fd` (its path
// `prefix`, "" for the root) in name order, depth first. Each step opens or
// stats one name the directory listed, never following a link, so the walk
// stays below the root. A directory that cannot be opened or read ends it.
// `dir_fd` is read through a copy, so its open description must be the
// walk's own.
global::Error WalkDir(int dir_fd, const std::string& prefix, std::vector<WalkEntry>& out) {
  const std::string shown = prefix.empty() ? "." : prefix;
  const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return files::MakePathError("readdir", shown, errno);
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    const int e = errno;
    ::close(dup);
    return files::MakePathError("readdir", shown, e);
  }
  std::vector<std::pair<std::string, unsigned char>> names;
  errno = 0;
  while (dirent* de = ::readdir(d)) {
    const std::string_view name = de->d_name;
    if (name != "." && name != ".." && !IsNoise(name)) names.emplace_back(std::string(name), de->d_type);
    errno = 0;
  }
  const int e = errno;
  ::closedir(d);
  if (e != 0) return files::MakePathError("readdir", shown, e);
  std::sort(names.begin(), names.end());
  for (const auto& [name, type] : names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (type == DT_DIR || type == DT_UNKNOWN) {
      const int sub = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        files::UniqueFd hold(sub);
        if (auto err = WalkDir(sub, rel, out)) return err;
        continue;
      }
      if (type == DT_DIR) return files::MakePathError("open", rel, errno);
    }
    if (type != DT_REG && type != DT_UNKNOWN) continue;
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({.Path = rel,
                   .Size = static_cast<std::int64_t>(st.st_size),
                   .Mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNanos + st.st_mtim.tv_nsec});
  }
  return {};
}

}  // namespace

global::Result<std::vector<WalkEntry>> WalkWorkspace(const DirHandle& root) {
  if (!root || !root->Valid()) return files::MakePathError("open", ".", EBADF);
  // A description of its own: the handle's read offset is shared by every
  // copy of the handle, and another walk may be reading it.
  const int fd = ::openat(root->Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return files::MakePathError("open", ".", errno);
  files::UniqueFd hold(fd);
  std::vector<WalkEntry> out;
  if (auto err = WalkDir(fd, "", out)) return err;
  return out;
}

std::unique_ptr<FsAccess> RootFS(DirHandle root) { return std::make_unique<LocalFS>(std::move(root)); }

std::unique_ptr<FsAccess> RemoteFS(std::shared_ptr<remote::Transport> t, std::string root, std::string session) {
  return std::make_unique<MachineFS>(std::move(t), std::move(root), std::move(session));
}

std::shared_ptr<remote::Transport> MachineTransport(const Store& store, std::uint64_t user,
                                                    const std::string& machine) {
  if (machine.empty()) return nullptr;
  return store.TransportOf(user, machine);
}

std::shared_ptr<remote::Transport> SessionTransport(const context::Context& c, const Store& store,
                                                    const Session& task) {
  if (task.WorkspaceID.empty()) return nullptr;
  auto w = store.GetWorkspace(c, task.UserID, task.WorkspaceID);
  if (!w.ok()) return nullptr;
  return MachineTransport(store, task.UserID, w->MachineID);
}

namespace {

// The local workspace of the task given its workspace row, if one was read.
global::Result<std::pair<DirHandle, std::string>> OpenLocalWorkspace(const Session& task,
                                                                     const AgentWorkspace* w, bool admin) {
  if (w != nullptr && !w->Path.empty()) {
    // A path that holds the data directory would open every user's data
    // to whoever is not an administrator.
    auto fd = OpenWorkspaceRootAs(w->Path, admin);
    if (!fd.ok()) return global::Errorf("open workspace root: %w", fd.error());
    return std::make_pair(DirHandle(std::make_shared<const files::UniqueFd>(std::move(fd).value())), w->Path);
  }
  const std::string dir = files::AppDataDir(kAppID, {"workspaces", task.ID});
  // The default workspaces are the users' own, inside the data directory.
  files::AddUserArea(files::AppDataDir(kAppID, {"workspaces"}));
  if (auto err = files::EnsureAppDir(kAppID, {"workspaces", task.ID})) return err;
  auto h = OpenHandle(dir);
  if (!h.ok()) return h.error();
  return std::make_pair(std::move(h).value(), dir);
}

// Whether the task's user is an administrator now. The standing is the
// one the access middleware keeps; every change of a user's role drops it.
bool TaskUserIsAdmin(const Session& task) {
  auto standing = accessctl::CachedUserStanding(task.UserID);
  return standing && accessctl::IsAllowAll(standing->role_id);
}

// The task's workspace row: from the project's read when it is one of the
// project's workspaces, else read on its own.
global::Result<AgentWorkspace> TaskWorkspace(const context::Context& c, const Store& store, const Session& task,
                                             const ProjectScopeRead* project = nullptr) {
  if (task.WorkspaceID.empty()) return global::Errorf("task %s: %w", task.ID, global::errs::kNotFound);
  if (project != nullptr)
    for (const AgentWorkspace& w : project->Workspaces)
      if (w.ID == task.WorkspaceID) return w;
  return store.GetWorkspace(c, task.UserID, task.WorkspaceID);
}

}  // namespace

global::Result<std::pair<DirHandle, std::string>> OpenSessionWorkspace(const context::Context& c,
                                                                       const Store& store, const Session& task) {
  auto w = TaskWorkspace(c, store, task);
  return OpenLocalWorkspace(task, w.ok() ? &*w : nullptr, TaskUserIsAdmin(task));
}

global::Result<ScopeList> OpenRemoteScope(const context::Context& c, const Store& store, const Session& task,
                                          const AgentWorkspace& w, const clk::Clock& clock) {
  if (!store.HasTransportFunc())
    return global::Errorf("workspace %s is remote (machine %s) but no transport is wired", w.Path, w.MachineID);
  auto t = store.TransportOf(task.UserID, w.MachineID);
  global::Error err = t ? RemoteProbeWait(*t, w.Path, std::chrono::seconds(10), clock) : remote::ErrOffline;
  if (err) return global::Errorf("remote workspace %s on machine %s unreachable: %w", w.Path, w.MachineID, err);
  return ScopeList{RootRef{.Path = w.Path, .Root = nullptr}};
}

global::Result<ScopeList> OpenSessionScope(const context::Context& c, const Store& store, const Session& task,
                                           const clk::Clock& clock) {
  // The project and its workspaces in one read; the task's workspace is
  // mostly one of them.
  std::optional<global::Result<ProjectScopeRead>> project;
  if (!task.ProjectID.empty()) project.emplace(store.ProjectScope(c, task.UserID, task.ProjectID));
  auto w = TaskWorkspace(c, store, task, project && project->ok() ? &**project : nullptr);
  if (w.ok() && !w->MachineID.empty()) return OpenRemoteScope(c, store, task, *w, clock);
  const bool admin = TaskUserIsAdmin(task);
  auto ws = OpenLocalWorkspace(task, w.ok() ? &*w : nullptr, admin);
  if (!ws.ok()) return ws.error();
  ScopeList scope{RootRef{.Path = ws->second, .Root = ws->first}};
  if (!project) return scope;
  if (!project->ok()) {
    Log().Warnf("scope roots for %s: %v — mounting the workspace only", task.ID, project->error());
    return scope;
  }
  std::vector<std::string>* roots = &(*project)->Roots;
  // The workspace is mounted already: it is not filtered a second time.
  std::erase(*roots, ws->second);
  // Each root is checked on the directory it opened as.
  for (OpenedRoot& r : OpenMountRootsAs(task.UserID, admin, *roots))
    scope.push_back(RootRef{.Path = std::move(r.Path), .Root = std::make_shared<const files::UniqueFd>(std::move(r.Fd))});
  return scope;
}

global::Result<std::unique_ptr<FsAccess>> FsForRef(const context::Context& c, const Store& store, const Session& task,
                                                   const std::string& path, const DirHandle& root) {
  if (root) return RootFS(root);
  auto t = SessionTransport(c, store, task);
  if (!t) return global::Errorf("remote workspace %s has no transport", path);
  return RemoteFS(std::move(t), path, task.ID);
}

global::Result<std::unique_ptr<FsAccess>> FsForRow(const context::Context& c, const Store& store, const Session& task,
                                                   const ScopeList& scope, const std::string& root_path) {
  if (root_path.empty() && !scope.empty()) return FsForRef(c, store, task, scope[0].Path, scope[0].Root);
  for (const RootRef& r : scope)
    if (r.Path == root_path) return FsForRef(c, store, task, r.Path, r.Root);
  return global::Errorf("change root %q is no longer mounted", root_path);
}

global::Result<std::unique_ptr<FsAccess>> FsForRoot(const context::Context& c, const Store& store,
                                                    const Session& task, const tools::Scope& scope,
                                                    const DirHandle& resolved, const std::string& root_path) {
  if (resolved) return RootFS(resolved);
  return FsForRow(c, store, task, scope.Roots, root_path);
}

}  // namespace agents
