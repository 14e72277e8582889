// The browse root, workspace file lists, uploads, image previews and
// listings on users' machines.

#include "apps/agents/browse_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "apps/agents/browse_scope.hpp"
#include "files/confined.hpp"
#include "accessctl/access.hpp"
#include "files/files.hpp"
#include "files/server_paths.hpp"
#include "global/format.hpp"

namespace agents {

const global::Error ErrOutsideBrowseScope = global::Error::New("Path is outside the allowed filesystem scope.");

namespace {

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

bool Escapes(const std::string& rel) { return rel == ".." || rel.rfind("../", 0) == 0; }

global::Result<std::string> Realpath(const std::string& path, std::string_view what) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr)
    return global::Errorf("%s: %w", what, files::MakePathError("realpath", path, errno));
  return std::string(buf);
}

// The workspace and its directory relative to the user's browse root.
struct WorkspaceDir {
  std::shared_ptr<fsbrowse::Root> root;
  std::string rel;
};

global::Result<WorkspaceDir> OpenWorkspaceDir(const AgentWorkspace& w) {
  if (!w.MachineID.empty())
    return global::Errorf("%w: workspace %s is on a remote machine; its files are not on this server",
                          ErrInvalidInput, w.Name);
  // A workspace stored before the scope changed is checked as it stands.
  if (PathScopeDeniedFor(w.Path, accessctl::UserIsAllowAll(w.UserID)))
    return global::Error::New("workspace is outside the allowed filesystem scope");
  auto root = FsScopeRoot(w.UserID);
  if (!root.ok()) return root.error();
  auto rel = FsScopeRel((*root)->Path(), w.Path);
  if (!rel.ok()) return global::Error::New("workspace is outside the allowed filesystem scope");
  return WorkspaceDir{std::move(root).value(), std::move(rel).value()};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return out;
}

// Candidates for an upload name: N, then S-1X ... S-999X.
std::string Candidate(const std::string& name, int n) {
  if (n == 0) return name;
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  return global::Sprintf("%s-%d%s", stem, n, ext);
}

}  // namespace

global::Result<std::shared_ptr<fsbrowse::Root>> FsScopeRoot(std::uint64_t user) {
  if (FsScopeModeFor(user) == kScopeFull) return fsbrowse::Root::Open("/");
  auto dir = FsScopeDir(user);
  if (!dir.ok()) return dir.error();
  if (auto err = files::MkdirAll(*dir, 0777)) return global::Errorf("create scope dir: %w", err);
  auto resolved = Realpath(*dir, "resolve scope dir");
  if (!resolved.ok()) return resolved.error();
  auto base = Realpath(FsScopeBase(), "resolve scope base");
  if (!base.ok()) return base.error();
  if (!PathInsideBase(*base, *resolved))
    return global::Errorf("scope dir %s resolves outside the scope base %s", *resolved, *base);
  auto root = fsbrowse::Root::Open(*resolved);
  if (!root.ok()) return global::Errorf("open scope root: %w", root.error());
  return root;
}

global::Result<std::string> FsScopeRel(const std::string& root_path, const std::string& path) {
  if (path.empty() || path == "/" || path == "." || path == "~") return std::string(".");
  auto checked = [](std::string rel) -> global::Result<std::string> {
    if (Escapes(rel)) return ErrOutsideBrowseScope;
    return rel;
  };
  if (path.rfind("~/", 0) == 0) return checked(files::CleanPath(path.substr(2)));
  if (root_path == "/") {
    const std::string rest = path[0] == '/' ? path.substr(1) : path;
    return checked(files::CleanPath(rest));
  }
  if (path == root_path) return std::string(".");
  if (path.size() <= root_path.size() || path.compare(0, root_path.size(), root_path) != 0 ||
      path[root_path.size()] != '/')
    return ErrOutsideBrowseScope;
  return checked(files::CleanPath(path.substr(root_path.size() + 1)));
}

std::string SniffImageMIME(std::string_view b) {
  auto at = [&](std::size_t off, std::string_view sig) { return b.size() >= off + sig.size() && b.substr(off, sig.size()) == sig; };
  if (b.size() >= 8 && at(0, "\x89PNG")) return "image/png";
  if (b.size() >= 3 && at(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (b.size() >= 6 && at(0, "GIF8") && (at(4, "7a") || at(4, "9a"))) return "image/gif";
  if (b.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  return {};
}

global::Result<std::string> WorkspaceImagePath(const std::string& base, const std::string& path) {
  std::string p = Trim(path);
  if (p.empty()) return global::Errorf("empty image path: %w", ErrInvalidInput);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::string clean = files::CleanPath("/" + p).substr(1);
  if (clean.empty()) clean = ".";
  if (base == ".") return clean;
  return files::CleanPath(base + "/" + clean);
}

bool HasImageExtension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string ext = Lower(name.substr(dot));
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

global::Result<fsbrowse::ListFilesResult> WorkspaceFileList(const context::Context& c, const Store& store,
                                                           std::uint64_t user, const std::string& workspace) {
  auto w = store.GetWorkspace(c, user, workspace);
  if (!w.ok()) return w.error();
  auto dir = OpenWorkspaceDir(*w);
  if (!dir.ok()) return dir.error();
  auto list = fsbrowse::ListFiles(*dir->root, dir->rel, fsbrowse::kDefaultMaxFiles);
  if (!list.ok()) return list.error();
  // The lister names files from the root; the client wants them from the
  // workspace directory.
  if (dir->rel != ".") {
    const std::string prefix = dir->rel + "/";
    for (std::string& f : list->files)
      if (f.rfind(prefix, 0) == 0) f = f.substr(prefix.size());
  }
  return list;
}

global::Result<std::string> UploadToWorkspace(const context::Context& c, const Store& store, std::uint64_t user,
                                              const std::string& workspace, const std::string& file_name,
                                              const std::string& content) {
  auto w = store.GetWorkspace(c, user, workspace);
  if (!w.ok()) return w.error();
  std::string name = file_name;
  std::replace(name.begin(), name.end(), '\\', '/');
  name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return global::Error::New("invalid file name");
  auto dir = OpenWorkspaceDir(*w);
  if (!dir.ok()) return dir.error();
  auto dfd = dir->root->OpenAt(dir->rel, O_RDONLY | O_DIRECTORY);
  if (!dfd.ok()) return dfd.error();
  if (files::IsServerFile(dfd->Get())) return global::Error::New("workspace is outside the allowed filesystem scope");
  // Each candidate is one name inside the opened directory, created
  // exclusively: no link is followed and a file that appeared meanwhile
  // is never overwritten.
  for (int n = 0; n < 1000; ++n) {
    const std::string cand = Candidate(name, n);
    const int fd = ::openat(dfd->Get(), cand.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return files::MakePathError("open", cand, errno);
    }
    files::UniqueFd out(fd);
    std::size_t done = 0;
    while (done < content.size()) {
      const ssize_t k = ::write(out.Get(), content.data() + done, content.size() - done);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        const int code = errno;
        ::unlinkat(dfd->Get(), cand.c_str(), 0);
        return files::MakePathError("write", cand, code);
      }
      done += static_cast<std::size_t>(k);
    }
    if (::close(out.Release()) != 0) {
      const int code = errno;
      ::unlinkat(dfd->Get(), cand.c_str(), 0);
      return files::MakePathError("close", cand, code);
    }
    return cand;
  }
  return global::Errorf("no free name for %s", name);
}

global::Result<std::shared_ptr<fsbrowse::Root>> OpenWorkspaceRoot(const fsbrowse::Root& browse, const std::string& rel) {
  auto fd = browse.OpenAt(rel, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return fd.error();
  return fsbrowse::Root::Adopt(files::CleanPath(browse.Path() + "/" + rel), fd->Get());
}

global::Result<std::pair<std::int64_t, std::string>> ReadWorkspaceImage(const fsbrowse::Root& root,
                                                                       const std::string& rel) {
  auto fd = root.OpenAt(rel, O_RDONLY);
  if (!fd.ok()) return fd.error();
  if (files::IsServerFile(fd->Get())) return files::MakePathError("open", rel, EACCES);
  struct stat st{};
  if (::fstat(fd->Get(), &st) != 0) return files::MakePathError("stat", rel, errno);
  if (!S_ISREG(st.st_mode)) return files::MakePathError("read", rel, EINVAL);
  // A file that reports more is not read at all.
  if (st.st_size > kImageMax) return std::make_pair(static_cast<std::int64_t>(st.st_size), std::string());
  std::string data(static_cast<std::size_t>(kImageMax) + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t k = ::read(fd->Get(), data.data() + got, data.size() - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return files::MakePathError("read", rel, errno);
    if (k == 0) break;
    got += static_cast<std::size_t>(k);
  }
  data.resize(got);
  return std::make_pair(static_cast<std::int64_t>(st.st_size), std::move(data));
}

global::Result<std::pair<std::string, std::string>> WorkspaceImagePreview(const context::Context& c,
                                                                          const Store& store, std::uint64_t user,
                                                                          const std::string& workspace,
                                                                          const std::string& path) {
  auto w = store.GetWorkspace(c, user, workspace);
  if (!w.ok()) return w.error();
  auto dir = OpenWorkspaceDir(*w);
  if (!dir.ok()) return dir.error();
  auto rel = WorkspaceImagePath(".", path);
  if (!rel.ok()) return rel.error();
  if (!HasImageExtension(*rel))
    return global::Errorf("%s: not a supported image type (png, jpeg, gif, webp): %w", path, ErrInvalidInput);
  // Read beneath the workspace itself: the browse root may be "/", and a
  // link in the workspace must not reach the rest of it.
  auto ws = OpenWorkspaceRoot(*dir->root, dir->rel);
  if (!ws.ok()) return ws.error();
  auto read = ReadWorkspaceImage(**ws, *rel);
  if (!read.ok()) return read.error();
  if (read->first > kImageMax || static_cast<std::int64_t>(read->second.size()) > kImageMax)
    return global::Errorf("%s: image exceeds %d MB: %w", path, 4, ErrInvalidInput);
  std::string data = std::move(read->second);
  const std::string type = SniffImageMIME(data);
  if (type.empty()) return global::Errorf("%s: file content is not a supported image: %w", path, ErrInvalidInput);
  return std::make_pair(type, std::move(data));
}

global::Result<fsbrowse::ListDirResponse> RemoteListDir(remote::Transport& t, const std::string& home,
                                                        const std::string& path, const std::string& filter,
                                                        const std::vector<std::string>& extensions) {
  const std::string p = Trim(path);
  std::string dir;
  if (p.empty() || p == "~" || p == ".") {
    dir = home;
  } else if (p.rfind("~/", 0) == 0) {
    dir = files::CleanPath(home + "/" + p.substr(2));
  } else {
    dir = files::CleanPath(p);
  }
  auto entries = t.ListDir(dir);
  if (!entries.ok()) return global::Errorf("failed to list %s: %w", dir, entries.error());
  fsbrowse::ListDirResponse out;
  out.CurrentPath = dir;
  out.ScopeRoot = home;
  for (const remote::FileInfo& e : *entries) {
    if (filter == "files" && e.IsDir) continue;
    if (filter == "dirs" && !e.IsDir) continue;
    if (!e.IsDir && !fsbrowse::MatchesExtension(e.Name, extensions)) continue;
    out.Files.push_back({.Name = e.Name,
                         .Path = dir == "/" ? "/" + e.Name : dir + "/" + e.Name,
                         .IsDir = e.IsDir,
                         .IsSymlink = e.IsSymlink,
                         .Size = e.Size});
  }
  return out;
}

global::Result<std::string> MachineHomes::Home(const std::string& machine,
                                               const std::shared_ptr<remote::Transport>& t) {
  {
    std::lock_guard lock(mu_);
    if (auto it = homes_.find(machine); it != homes_.end()) return it->second;
  }
  if (!t) return global::Errorf("%w: no transport wired", ErrMachineOffline);
  // A connection that is being dialled gets the same short wait as the
  // probe of a workspace's target.
  const clk::Clock& clock = clk::Default();
  const clk::TimePoint start = clock.Now();
  remote::ExecResult r = t->Exec("", "", {"sh", "-c", "printf %s \"$HOME\""}, {}, 15);
  while (r.Err && (r.Err.Is(remote::ErrOffline) || r.Err.Is(remote::ErrConnLost)) &&
         clock.Now() - start < std::chrono::seconds(2)) {
    context::Background().Wait(std::chrono::milliseconds(50), clock);
    r = t->Exec("", "", {"sh", "-c", "printf %s \"$HOME\""}, {}, 15);
  }
  if (r.Err) return r.Err;
  if (r.ExitCode != 0 || r.Output.empty() || r.Output[0] != '/')
    return global::Errorf("probe home: exit %d: %s", r.ExitCode, Trim(r.Output));
  std::lock_guard lock(mu_);
  homes_[machine] = r.Output;
  return r.Output;
}

}  // namespace agents
