// The data directory as it goes into an archive: one entry that cannot be
// taken never drops the rest of the tree, and every SQLite or DuckDB
// database is a snapshot that opens, even while a server writes to it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "backup/backup.hpp"
#include "files/confined.hpp"
#include "files/files.hpp"
#include "global/format.hpp"

namespace backup::internal {
namespace {

constexpr const char* kSideSuffixes[] = {"-wal", "-shm", "-journal"};

struct Stager {
  std::vector<SkippedPath>& skipped;
  std::ostream& out;

  void Skip(const std::string& path, std::string reason) {
    out << global::Sprintf("Warning: Skipping %s: %s\n", path, reason);
    skipped.push_back({path, std::move(reason)});
  }

  // The companion file of a database beside it: the database's snapshot
  // already holds what it holds, and a stale one would spoil the restored copy.
  static bool IsSideFile(const std::string& dir, const std::string& name, const std::set<std::string>& names) {
    for (const char* suffix : kSideSuffixes) {
      const std::size_t n = std::strlen(suffix);
      if (name.size() <= n || name.compare(name.size() - n, n, suffix) != 0) continue;
      const std::string base = name.substr(0, name.size() - n);
      if (names.count(base) != 0 && IsSQLiteFile(files::JoinPath({dir, base}))) return true;
    }
    constexpr std::string_view kDuckLog = ".wal";
    if (name.size() > kDuckLog.size() && name.compare(name.size() - kDuckLog.size(), kDuckLog.size(), kDuckLog) == 0) {
      const std::string base = name.substr(0, name.size() - kDuckLog.size());
      if (names.count(base) != 0 && IsDuckDBFile(files::JoinPath({dir, base}))) return true;
    }
    return false;
  }

  void File(const std::string& from, const std::string& to, mode_t mode) {
    // A database goes in as a snapshot that opens, never as it lies.
    global::Error (*snapshot)(const std::string&, const std::string&) =
        IsSQLiteFile(from) ? VacuumInto : IsDuckDBFile(from) ? DuckSnapshot : nullptr;
    if (snapshot != nullptr) {
      if (auto err = snapshot(from, to)) {
        ::unlink(to.c_str());
        return Skip(from, "database snapshot failed: " + err.Text());
      }
      ::chmod(to.c_str(), mode & 0777);
      return;
    }
    if (auto err = files::CopyFile(from, to)) {
      ::unlink(to.c_str());
      Skip(from, "copy failed: " + err.Text());
    }
  }

  global::Error Dir(const std::string& src, const std::string& dst, mode_t mode) {
    if (auto err = files::MkdirAll(dst, mode & 0777)) return err;
    DIR* dir = ::opendir(src.c_str());
    if (dir == nullptr) {
      Skip(src, global::Sprintf("unreadable directory: %s", std::strerror(errno)));
      return {};
    }
    std::set<std::string> names;
    errno = 0;
    while (dirent* de = ::readdir(dir)) {
      std::string name = de->d_name;
      if (name != "." && name != "..") names.insert(std::move(name));
    }
    const int read_errno = errno;
    ::closedir(dir);
    if (read_errno != 0) Skip(src, global::Sprintf("directory read failed: %s", std::strerror(read_errno)));

    for (const std::string& name : names) {  // name order
      const std::string from = files::JoinPath({src, name});
      const std::string to = files::JoinPath({dst, name});
      struct stat st {};
      if (::lstat(from.c_str(), &st) != 0) {
        Skip(from, global::Sprintf("stat failed: %s", std::strerror(errno)));
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        if (auto err = Dir(from, to, st.st_mode)) return err;
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        // Followed only to a file: a link to a directory may lead out of the
        // data directory or round in a cycle.
        struct stat target {};
        if (::stat(from.c_str(), &target) != 0) {
          Skip(from, global::Sprintf("dangling symbolic link: %s", std::strerror(errno)));
        } else if (S_ISDIR(target.st_mode)) {
          Skip(from, "symbolic link to a directory (not followed)");
        } else if (S_ISREG(target.st_mode)) {
          File(from, to, target.st_mode);
        } else {
          Skip(from, "symbolic link to a special file");
        }
        continue;
      }
      if (!S_ISREG(st.st_mode)) {
        Skip(from, "not a regular file");
        continue;
      }
      if (IsSideFile(src, name, names)) continue;
      File(from, to, st.st_mode);
    }
    return {};
  }
};

}  // namespace

global::Error StageTree(const std::string& src, const std::string& dst, std::vector<SkippedPath>& skipped,
                        std::ostream& out) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return files::MakePathError("stat", src, errno);
  if (!S_ISDIR(st.st_mode)) return files::MakePathError("readdirent", src, ENOTDIR);
  Stager stager{skipped, out};
  return stager.Dir(src, dst, st.st_mode);
}

}  // namespace backup::internal
