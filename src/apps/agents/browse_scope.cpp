// The browse scope's settings readers, denial and containment rules, the
// check of stored paths and of a workspace's target directory.

#include "apps/agents/browse_scope.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "accessctl/access.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/settings.hpp"
#include "apps/agents/store.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "files/openat2.hpp"
#include "files/server_paths.hpp"
#include "global/format.hpp"

namespace agents {

namespace {

constexpr std::array<std::string_view, 3> kDeniedServer = {"/proc", "/sys", "/dev"};
constexpr std::array<std::string_view, 3> kDeniedMachine = {"/proc", "/sys", "/dev"};
constexpr std::string_view kHelperPayload = "/.brimel-agent";

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1));
}

bool UnderOrEqual(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

// The application data directory in its absolute, cleaned form.
std::string DataDir() {
  const std::string base = files::AppDataBaseDir();
  if (base.empty()) return {};
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(base, ec);
  return files::CleanPath(ec ? base : abs.string());
}

global::Result<std::string> UserName(std::uint64_t user) {
  auto rows = db::MainDB().Query("SELECT username FROM users WHERE id = ?", {user});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return global::Errorf("user %d: %w", user, global::errs::kNotFound);
  return rows->rows[0][0].Text();
}

global::Error OutsideScope(const std::string& path) {
  return global::Errorf("root %s is outside the allowed filesystem scope", path);
}

}  // namespace

std::string FsScopeMode() {
  std::string m = Trim(conf::Instance(kAppID).Get(0, kFsBrowseMode));
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (m == kScopeBase || m == kScopeUser) return m;
  return std::string(kScopeFull);
}

std::string FsScopeBase() {
  std::string b = Trim(conf::Instance(kAppID).Get(0, kFsBrowseBaseDir));
  if (!b.empty()) return b;
  b = ServerAccountHome();
  return b.empty() ? std::string(".") : b;
}

std::string FsScopeModeAs(bool admin) { return admin ? FsScopeMode() : std::string(kScopeUser); }

namespace {

global::Result<std::string> ScopeDirIn(std::uint64_t user, const std::string& mode) {
  if (mode == kScopeFull) return std::string();
  const std::string base = FsScopeBase();
  if (mode == kScopeBase) return base;
  auto name = UserName(user);
  if (!name.ok()) return global::Errorf("resolve user: %w", name.error());
  return files::JoinPath({base, *name});
}

global::Result<std::string> ResolvedScopeDirIn(std::uint64_t user, const std::string& mode) {
  auto dir = ScopeDirIn(user, mode);
  if (!dir.ok() || dir->empty()) return dir;
  char buf[PATH_MAX];
  if (::realpath(dir->c_str(), buf) == nullptr)
    return global::Errorf("resolve scope dir: %w", files::MakePathError("realpath", *dir, errno));
  return std::string(buf);
}

}  // namespace

std::string FsScopeModeFor(std::uint64_t user) { return FsScopeModeAs(accessctl::UserIsAllowAll(user)); }

global::Result<std::string> FsScopeDir(std::uint64_t user) { return ScopeDirIn(user, FsScopeModeFor(user)); }

global::Result<std::string> FsScopeResolvedDir(std::uint64_t user) {
  return ResolvedScopeDirIn(user, FsScopeModeFor(user));
}

std::string ResolvedOrGiven(const std::string& path) {
  char buf[PATH_MAX];
  if (path.empty() || ::realpath(path.c_str(), buf) == nullptr) return path;
  return buf;
}

namespace {

// The denial of one caller, with the data directory found once for a
// whole list of paths.
class Denial {
 public:
  explicit Denial(bool admin) : admin_(admin), data_(DataDir()) {
    if (!data_.empty()) data_resolved_ = files::CleanPath(ResolvedOrGiven(data_));
  }
  // `resolved` is the path with its links resolved where possible.
  bool Denied(std::string_view path, const std::string& resolved) const {
    if (Lexical(files::CleanPath(path))) return true;
    // A link may lead into a denied directory under a harmless name.
    if (Lexical(resolved)) return true;
    // The server's own files (secrets, databases, keys), in every mode.
    if (files::IsServerPath(path) || files::IsServerPath(resolved)) return true;
    if (admin_) return false;
    // Whoever may name a directory above the server's files may reach the
    // other users' data, the keys and the databases through it.
    if (files::HoldsServerPath(path) || files::HoldsServerPath(resolved)) return true;
    if (data_.empty()) return false;
    return UnderOrEqual(data_, files::CleanPath(path)) || UnderOrEqual(data_resolved_, resolved);
  }
  bool Lexical(const std::string& clean) const {
    for (std::string_view d : kDeniedServer)
      if (UnderOrEqual(clean, d)) return true;
    return !data_.empty() && UnderOrEqual(clean, data_);
  }

 private:
  bool admin_;
  std::string data_, data_resolved_;
};

// openat2 from the working directory with no symbolic link followed on
// the way; -1 with errno set on failure.
int OpenNoLinks(const char* path, int flags) {
  return files::OpenAt2(AT_FDCWD, path, flags, 0, RESOLVE_NO_SYMLINKS);
}

struct ResolvedDir {
  files::UniqueFd fd;
  std::string real;  // the opened directory's path with no link in it
};

// Opens the directory `path` and learns its real path in the same step.
// An absolute path none of whose components is a link is its own real
// path once cleaned, and openat2(RESOLVE_NO_SYMLINKS) opens it only if
// that holds: one system call instead of a readlink per component and a
// second open. A path through a link is resolved first and its real path
// opened the same way, so a link swapped in between fails the open instead
// of leading it somewhere the check never saw.
global::Result<ResolvedDir> OpenDirResolved(const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY;
  if (!path.empty() && path[0] == '/' && files::HaveOpenAt2()) {
    const int fd = OpenNoLinks(path.c_str(), kFlags);
    if (fd >= 0) return ResolvedDir{files::UniqueFd(fd), files::CleanPath(path)};
    if (errno != ELOOP && errno != ENOSYS) return files::MakePathError("open", path, errno);
  }
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return files::MakePathError("open", path, errno);
  int fd = -1;
  if (files::HaveOpenAt2()) {
    fd = OpenNoLinks(buf, kFlags);
    if (fd < 0 && errno != ENOSYS) return files::MakePathError("open", path, errno);
  }
  // Without openat2 the last component at least is held to be no link.
  if (fd < 0) fd = ::open(buf, kFlags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return files::MakePathError("open", path, errno);
  return ResolvedDir{files::UniqueFd(fd), std::string(buf)};
}

}  // namespace

bool PathScopeDenied(std::string_view path) {
  return Denial(true).Lexical(files::CleanPath(path)) || files::IsServerPath(path);
}

bool PathScopeDeniedFor(std::string_view path, bool admin) {
  return Denial(admin).Denied(path, files::CleanPath(ResolvedOrGiven(std::string(path))));
}

bool PathInsideBase(std::string_view base, std::string_view path) {
  const std::string b = files::CleanPath(base), p = files::CleanPath(path);
  if (b == p) return true;
  const bool ba = !b.empty() && b[0] == '/', pa = !p.empty() && p[0] == '/';
  if (ba != pa) return false;
  if (b == ".") return p != ".." && p.rfind("../", 0) != 0;
  if (b == ".." || b.rfind("../", 0) == 0) return p.rfind(b + "/", 0) == 0;
  return UnderOrEqual(p, b);
}

global::Error ValidateRootsScope(std::uint64_t user, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  const bool admin = accessctl::UserIsAllowAll(user);
  const Denial denial(admin);
  for (const std::string& p : paths)
    if (denial.Denied(p, files::CleanPath(ResolvedOrGiven(p)))) return OutsideScope(p);
  const std::string mode = FsScopeModeAs(admin);
  if (mode == kScopeFull) return {};
  auto dir = ScopeDirIn(user, mode);
  if (!dir.ok()) return dir.error();
  const std::string scope = ResolvedOrGiven(*dir);
  for (const std::string& p : paths)
    if (!PathInsideBase(scope, ResolvedOrGiven(p))) return OutsideScope(p);
  return {};
}

std::vector<std::string> FilterPathsInScope(std::uint64_t user, const std::vector<std::string>& paths) {
  return FilterPathsInScopeAs(user, accessctl::UserIsAllowAll(user), paths);
}

std::vector<std::string> FilterPathsInScopeAs(std::uint64_t user, bool admin, const std::vector<std::string>& paths) {
  const std::string mode = FsScopeModeAs(admin);
  const bool full = mode == kScopeFull;
  std::string scope;
  if (!full) {
    auto dir = ResolvedScopeDirIn(user, mode);
    if (!dir.ok()) return {};
    scope = *dir;
  }
  const Denial denial(admin);
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    char buf[PATH_MAX];
    const bool found = ::realpath(p.c_str(), buf) != nullptr;
    if (denial.Denied(p, files::CleanPath(found ? std::string(buf) : p))) continue;
    if (!full && (!found || !PathInsideBase(scope, buf))) continue;
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> FilterMountRoots(std::uint64_t user, const std::vector<std::string>& paths) {
  return FilterMountRootsAs(user, accessctl::UserIsAllowAll(user), paths);
}

std::vector<std::string> FilterMountRootsAs(std::uint64_t user, bool admin, const std::vector<std::string>& paths) {
  std::vector<std::string> kept = FilterPathsInScopeAs(user, admin, paths);
  std::size_t k = 0;
  for (const std::string& p : paths) {
    if (k < kept.size() && kept[k] == p) {
      ++k;
      continue;
    }
    internal::Log().Warnf("scope root %s is denied by the current browse scope — skipped", p);
  }
  return kept;
}

global::Result<files::UniqueFd> OpenWorkspaceRootAs(const std::string& path, bool admin) {
  const Denial denial(admin);
  auto dir = OpenDirResolved(path);
  if (!dir.ok()) {
    if (denial.Denied(path, files::CleanPath(path))) return OutsideScope(path);
    return dir.error();
  }
  if (denial.Denied(path, dir->real)) return OutsideScope(path);
  return std::move(dir->fd);
}

std::vector<OpenedRoot> OpenMountRootsAs(std::uint64_t user, bool admin, const std::vector<std::string>& paths) {
  const std::string mode = FsScopeModeAs(admin);
  const bool full = mode == kScopeFull;
  std::string scope;
  bool scoped = full;
  if (!full) {
    auto dir = ResolvedScopeDirIn(user, mode);
    if (dir.ok()) {
      scope = std::move(dir).value();
      scoped = true;
    }
  }
  const Denial denial(admin);
  std::vector<OpenedRoot> out;
  out.reserve(paths.size());
  for (const std::string& p : paths) {
    auto dropped = [&] { internal::Log().Warnf("scope root %s is denied by the current browse scope — skipped", p); };
    if (!scoped) {
      dropped();
      continue;
    }
    auto dir = OpenDirResolved(p);
    if (!dir.ok()) {
      // Outside mode full a root must exist to be in scope.
      if (denial.Denied(p, files::CleanPath(p)) || (!full && files::PathErrorCode(dir.error()) == ENOENT)) {
        dropped();
      } else {
        internal::Log().Warnf("scope root %s unavailable: %v — skipped", p, dir.error());
      }
      continue;
    }
    if (denial.Denied(p, dir->real) || (!full && !PathInsideBase(scope, dir->real))) {
      dropped();
      continue;
    }
    out.push_back(OpenedRoot{.Path = p, .Fd = std::move(dir->fd)});
  }
  return out;
}

global::Error ValidateWorkspaceTarget(const context::Context& c, const Store& store, std::uint64_t user,
                                      const std::string& machine, const std::string& path) {
  if (machine.empty()) return ValidateRootsScope(user, {path});
  auto m = store.GetMachine(c, user, machine);
  if (!m.ok()) {
    if (m.error().Is(global::errs::kNotFound)) return global::Errorf("%w: unknown machine", ErrInvalidInput);
    return m.error();
  }
  const std::string trimmed = Trim(path);
  const std::string clean = trimmed.empty() ? std::string() : files::CleanPath(trimmed);
  if (clean.empty() || clean[0] != '/')
    return global::Errorf("%w: workspace path %q must be absolute on the machine", ErrInvalidInput, path);
  for (std::string_view d : kDeniedMachine)
    if (UnderOrEqual(clean, d))
      return global::Errorf("%w: path %q is inside the denied subtree %s", ErrMachineUnreachable, path, d);
  if (clean.find(kHelperPayload) != std::string::npos)
    return global::Errorf("%w: path %q is inside the helper payload root", ErrMachineUnreachable, path);
  auto t = store.TransportOf(user, machine);
  if (!t) return global::Errorf("machine %q is unreachable: %w", m->Name, ErrMachineOffline);
  auto missing = [&] {
    return global::Errorf("%w: directory %s does not exist on machine %q", ErrMachineUnreachable, clean, m->Name);
  };
  if (global::Error err = RemoteProbeWait(*t, clean, std::chrono::seconds(4))) {
    if (err.Is(remote::ErrNotExist)) return missing();
    return global::Errorf("machine %q is unreachable: %v: %w", m->Name, err, ErrMachineOffline);
  }
  auto st = t->Stat(clean);
  if (!st.ok()) {
    if (st.error().Is(remote::ErrNotExist)) return missing();
    return global::Errorf("machine %q is unreachable: %v: %w", m->Name, st.error(), ErrMachineOffline);
  }
  if (!st->IsDir) return global::Errorf("%w: %s on machine %q is not a directory", ErrMachineUnreachable, clean, m->Name);
  return {};
}

}  // namespace agents
