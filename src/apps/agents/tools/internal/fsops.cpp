#include "apps/agents/tools/internal/fsops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "files/files.hpp"
#include "files/server_paths.hpp"
#include "global/format.hpp"

namespace agents::tools::fsops {
namespace {

std::string_view RootRel(std::string_view rel) { return rel == "." ? std::string_view() : rel; }

// A root may hold the server's own files (an administrator's home mounted
// whole); those are refused as if their permissions said no.
global::Result<files::UniqueFd> Refused(files::UniqueFd fd, std::string_view rel) {
  if (files::IsServerFile(fd.Get())) return files::MakePathError("open", rel, EACCES);
  return fd;
}

// Opens beneath the root; what was reached must not be a server file.
// A call that could change the file (write, truncate, create) is checked
// on the existing file before that open, so it never touches one.
global::Result<files::UniqueFd> OpenChecked(int root, std::string_view rel, int flags, mode_t mode) {
  if ((flags & (O_WRONLY | O_RDWR | O_TRUNC | O_CREAT)) != 0) {
    auto probe = files::OpenBeneath(root, rel, O_PATH);
    if (probe.ok() && files::IsServerFile(probe->Get())) return files::MakePathError("open", rel, EACCES);
  }
  auto fd = files::OpenBeneath(root, rel, flags, mode);
  if (!fd.ok()) return fd.error();
  return Refused(std::move(fd).value(), rel);
}

// The parent directory of `rel` opened beneath the root, and the last name.
global::Result<std::pair<files::UniqueFd, std::string>> OpenParent(const DirHandle& root, std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string base(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  auto fd = OpenChecked(root->Get(), dir, O_RDONLY | O_DIRECTORY, 0);
  if (!fd.ok()) return fd.error();
  // The entry itself, when it exists: no rename or removal of a server file.
  const int e = ::openat(fd->Get(), base.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (e >= 0) {
    files::UniqueFd entry(e);
    if (files::IsServerFile(entry.Get())) return files::MakePathError("open", rel, EACCES);
  }
  return std::make_pair(std::move(fd).value(), std::move(base));
}

}  // namespace

global::Error NoHandle(std::string_view rel) {
  return global::Errorf("%s: no local root handle for this scope", rel);
}

global::Result<files::UniqueFd> Open(const DirHandle& root, std::string_view rel, int flags, mode_t mode) {
  if (!root || !root->Valid()) return NoHandle(rel);
  return OpenChecked(root->Get(), RootRel(rel), flags, mode);
}

global::Result<struct stat> Stat(const DirHandle& root, std::string_view rel) {
  auto fd = Open(root, rel, O_PATH);
  if (!fd.ok()) return fd.error();
  struct stat st{};
  if (::fstat(fd->Get(), &st) != 0) return files::MakePathError("stat", rel, errno);
  return st;
}

global::Error MkdirAll(const DirHandle& root, std::string_view rel, mode_t mode) {
  if (!root || !root->Valid()) return NoHandle(rel);
  auto fd = files::MkdirAllBeneath(root->Get(), rel, mode);
  return fd.ok() ? global::Error{} : fd.error();
}

global::Error Rename(const DirHandle& root, std::string_view from, std::string_view to) {
  if (!root || !root->Valid()) return NoHandle(from);
  auto a = OpenParent(root, from);
  if (!a.ok()) return a.error();
  auto b = OpenParent(root, to);
  if (!b.ok()) return b.error();
  if (::renameat(a->first.Get(), a->second.c_str(), b->first.Get(), b->second.c_str()) != 0)
    return files::MakePathError("rename", from, errno);
  return {};
}

global::Error Remove(const DirHandle& root, std::string_view rel) {
  if (!root || !root->Valid()) return NoHandle(rel);
  auto p = OpenParent(root, rel);
  if (!p.ok()) return p.error();
  struct stat st{};
  if (::fstatat(p->first.Get(), p->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return files::MakePathError("remove", rel, errno);
  const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(p->first.Get(), p->second.c_str(), flags) != 0) return files::MakePathError("remove", rel, errno);
  return {};
}

global::Result<std::string> ReadUpTo(int fd, std::size_t max) {
  std::string out;
  out.resize(std::min<std::size_t>(max, 64 * 1024));
  std::size_t have = 0;
  while (have < max) {
    if (have == out.size()) out.resize(std::min(max, out.size() * 2));
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("read", "", errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

global::Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::MakePathError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool IsPermission(const global::Error& err) {
  const int code = files::PathErrorCode(err);
  return code == EACCES || code == EPERM;
}

namespace {

// The path the kernel names an open directory by ("" when it cannot).
std::string PathOf(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

struct Walker {
  const DirHandle& root;
  const Visit& visit;
  global::Error stop;
  // The root's own path and the server's files at the walk's start: a
  // root may hold them (an administrator's home mounted whole), and the
  // walk neither enters nor names them. Their contents are refused at
  // open anyway; this keeps their names out of what a walk shows.
  std::string base = PathOf(root && root->Valid() ? root->Get() : -1);
  files::ServerPathSet server;

  bool Server(const std::string& rel) const {
    if (base.empty() || server.Empty()) return false;
    return server.Covers(rel == "." ? base : files::JoinPath({base, rel}));
  }

  // Lists `dir_fd`'s entries sorted by name; the directory's own visit has
  // happened already.
  global::Result<std::vector<Entry>> List(int dir_fd, const std::string& rel) {
    const int dup = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return files::MakePathError("readdir", rel, errno);
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
      const int e = errno;
      ::close(dup);
      return files::MakePathError("readdir", rel, e);
    }
    std::vector<Entry> out;
    errno = 0;
    while (dirent* de = ::readdir(d)) {
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      Entry e{.name = std::string(name)};
      unsigned char type = de->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(dir_fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
        }
      }
      e.is_dir = type == DT_DIR;
      e.is_regular = type == DT_REG;
      e.is_symlink = type == DT_LNK;
      out.push_back(std::move(e));
      errno = 0;
    }
    const int e = errno;
    ::closedir(d);
    if (e != 0) return files::MakePathError("readdir", rel, e);
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return out;
  }

  // Visits the directory `rel` (entry `e`) and everything below it. False
  // when the walk must end.
  bool Dir(const std::string& rel, const Entry& e) {
    Step s = visit(rel, e, {}, stop);
    if (s == Step::kStop) return false;
    if (s == Step::kSkipDir) return true;
    auto fd = OpenChecked(root->Get(), RootRel(rel), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    global::Result<std::vector<Entry>> entries = fd.ok() ? List(fd->Get(), rel) : global::Result<std::vector<Entry>>(fd.error());
    if (!entries.ok()) {
      s = visit(rel, e, entries.error(), stop);
      return s != Step::kStop;
    }
    for (const Entry& child : *entries) {
      const std::string path = rel == "." ? child.name : rel + "/" + child.name;
      if (Server(path)) continue;
      if (child.is_dir) {
        if (!Dir(path, child)) return false;
        continue;
      }
      if (visit(path, child, {}, stop) == Step::kStop) return false;
    }
    return true;
  }
};

}  // namespace

global::Error Walk(const DirHandle& root, const std::string& start, const Visit& visit) {
  Walker w{root, visit, {}};
  Entry top{.name = start == "." ? "." : start.substr(start.rfind('/') + 1)};
  auto st = [&]() -> global::Result<struct stat> {
    if (!root || !root->Valid()) return NoHandle(start);
    auto fd = OpenChecked(root->Get(), RootRel(start), O_PATH | O_NOFOLLOW, 0);
    if (!fd.ok()) return fd.error();
    struct stat s{};
    if (::fstat(fd->Get(), &s) != 0) return files::MakePathError("stat", start, errno);
    return s;
  }();
  if (!st.ok()) {
    global::Error stop;
    (void)visit(start, top, st.error(), stop);
    return stop ? stop : st.error();
  }
  top.is_dir = S_ISDIR(st->st_mode);
  top.is_regular = S_ISREG(st->st_mode);
  top.is_symlink = S_ISLNK(st->st_mode);
  if (top.is_dir) {
    w.Dir(start, top);
  } else {
    (void)visit(start, top, {}, w.stop);
  }
  return w.stop;
}

}  // namespace agents::tools::fsops
