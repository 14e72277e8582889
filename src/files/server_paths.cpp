#include "files/server_paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "files/files.hpp"

namespace files {

namespace {

std::mutex mu;
std::vector<std::string>& Added() {
  static std::vector<std::string> paths;
  return paths;
}
// A user area: its path and whether the directory itself is handed out.
using Area = std::pair<std::string, bool>;
std::vector<Area>& Areas() {
  static std::vector<Area> areas;
  return areas;
}

bool UnderOrEqual(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

std::string Absolute(std::string_view path) {
  if (path.empty()) return {};
  if (path[0] == '/') return CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return CleanPath(path);
  return CleanPath(std::string(cwd) + "/" + std::string(path));
}

// The path with its links resolved: the whole path when it exists, else
// its parent resolved and the last name kept; "" when neither resolves.
std::string Resolved(const std::string& abs) {
  char buf[PATH_MAX];
  if (::realpath(abs.c_str(), buf) != nullptr) return buf;
  const auto slash = abs.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string parent = slash == 0 ? "/" : abs.substr(0, slash);
  if (::realpath(parent.c_str(), buf) == nullptr) return {};
  const std::string dir = buf;
  return dir == "/" ? "/" + abs.substr(slash + 1) : dir + abs.substr(slash);
}

void AddBoth(std::vector<std::string>& out, const std::string& abs) {
  if (abs.empty()) return;
  out.push_back(abs);
  const std::string r = Resolved(abs);
  if (!r.empty() && r != abs) out.push_back(r);
}

std::string AccountSSH() {
  std::string home;
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && pw.pw_dir != nullptr)
    home = pw.pw_dir;
  if (home.empty() || home == "/") return {};
  return CleanPath(home + "/.ssh");
}

// ~/.ssh of the account and of $HOME, both forms; the account does not
// change while the process runs.
const std::vector<std::string>& SSHDirs() {
  static const std::vector<std::string> dirs = [] {
    std::vector<std::string> out;
    AddBoth(out, AccountSSH());
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/' && std::string_view(home) != "/")
      AddBoth(out, CleanPath(std::string(home) + "/.ssh"));
    return out;
  }();
  return dirs;
}

// Both forms of the data directory, found again only when it moves.
std::vector<std::string> DataDirForms() {
  static std::mutex data_mu;
  static std::string last;
  static std::vector<std::string> forms;
  const std::string now = Absolute(AppDataBaseDir());
  std::lock_guard lock(data_mu);
  if (now != last || forms.empty()) {
    forms.clear();
    AddBoth(forms, now);
    last = now;
  }
  return forms;
}

// Both forms of every entry, the data directory and ~/.ssh included.
std::vector<std::string> Entries() {
  std::vector<std::string> out;
  {
    std::lock_guard lock(mu);
    out = Added();
  }
  for (std::string& d : DataDirForms()) out.push_back(std::move(d));
  out.insert(out.end(), SSHDirs().begin(), SSHDirs().end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The path as given (absolute, cleaned) and resolved.
std::pair<std::string, std::string> Forms(std::string_view path) {
  std::string abs = Absolute(path);
  std::string r = abs.empty() ? std::string() : Resolved(abs);
  return {std::move(abs), std::move(r)};
}

}  // namespace

void AddServerPath(std::string_view path) {
  std::vector<std::string> both;
  AddBoth(both, Absolute(path));
  std::lock_guard lock(mu);
  for (std::string& p : both)
    if (std::find(Added().begin(), Added().end(), p) == Added().end()) Added().push_back(std::move(p));
}

void AddServerDatabase(std::string_view path) {
  if (path.empty()) return;
  const std::string p(path);
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) AddServerPath(p + suffix);
}

void AddUserArea(std::string_view dir, bool whole) {
  std::vector<std::string> both;
  AddBoth(both, Absolute(dir));
  std::lock_guard lock(mu);
  for (std::string& p : both) {
    auto it = std::find_if(Areas().begin(), Areas().end(), [&](const Area& a) { return a.first == p; });
    if (it == Areas().end()) {
      Areas().emplace_back(std::move(p), whole);
    } else {
      it->second = it->second || whole;
    }
  }
}

void ClearServerPaths() {
  std::lock_guard lock(mu);
  Added().clear();
  Areas().clear();
}

std::vector<std::string> ServerPaths() { return Entries(); }

namespace {

std::vector<Area> UserAreas() {
  std::lock_guard lock(mu);
  return Areas();
}

// Whether `p` lies in a user area inside the entry `e`: below the area, or
// the area itself when that is handed out whole. An entry inside the area
// (a database put there) stays the server's.
bool InUserArea(std::string_view p, std::string_view e, const std::vector<Area>& areas) {
  for (const auto& [a, whole] : areas)
    if (a != e && UnderOrEqual(a, e) && (p != a || whole) && UnderOrEqual(p, a)) return true;
  return false;
}

// One form of a path against the entries and the user areas.
bool Covered(std::string_view p, const std::vector<std::string>& entries, const std::vector<Area>& areas) {
  if (p.empty()) return false;
  for (const std::string& e : entries)
    if (UnderOrEqual(p, e) && !InUserArea(p, e, areas)) return true;
  return false;
}

// Whether `dir` (one form) is an entry, lies under one that is not handed
// out, or holds one below it.
bool Holds(std::string_view dir, const std::vector<std::string>& entries, const std::vector<Area>& areas) {
  if (dir.empty()) return false;
  for (const std::string& e : entries) {
    if (UnderOrEqual(e, dir)) return true;
    if (UnderOrEqual(dir, e)) {
      // Inside a folder handed out whole, only entries inside count.
      bool whole_area = false;
      for (const auto& [a, whole] : areas) whole_area = whole_area || (whole && UnderOrEqual(dir, a));
      if (!whole_area) return true;
    }
  }
  return false;
}

}  // namespace

bool IsServerPath(std::string_view path) {
  const auto [abs, resolved] = Forms(path);
  const std::vector<std::string> entries = Entries();
  const std::vector<Area> areas = UserAreas();
  return Covered(abs, entries, areas) || Covered(resolved, entries, areas);
}

bool HoldsServerPath(std::string_view dir) {
  const auto [abs, resolved] = Forms(dir);
  if (abs.empty()) return false;
  const std::vector<std::string> entries = Entries();
  const std::vector<Area> areas = UserAreas();
  return Holds(abs, entries, areas) || Holds(resolved, entries, areas);
}

ServerPathSet::ServerPathSet() : entries_(Entries()), areas_(UserAreas()) {}

bool ServerPathSet::Covers(std::string_view path) const {
  if (!path.empty() && path[0] != '/') return Covered(Absolute(path), entries_, areas_);
  return Covered(path, entries_, areas_);
}

bool IsServerFile(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  const std::vector<std::string> entries = Entries();
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0 && buf[0] == '/' && Covered(std::string_view(buf, static_cast<std::size_t>(n)), entries, UserAreas()))
    return true;
  for (const std::string& e : entries) {
    struct stat es{};
    if (::stat(e.c_str(), &es) == 0 && es.st_dev == st.st_dev && es.st_ino == st.st_ino) return true;
  }
  return false;
}

}  // namespace files
