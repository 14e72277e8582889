#include "db/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "global/format.hpp"
#include "global/logging.hpp"
#include "db/internal/log.hpp"

namespace db {

namespace {

constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDir = 0700;
// A PID is at most this many characters; the lock file holds nothing else.
constexpr std::size_t kPidBytes = 32;

std::string HolderOf(int fd) {
  char buf[kPidBytes] = {};
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  std::string pid = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  for (char c : pid) {
    if (c < '0' || c > '9') return "";
  }
  return pid;
}

}  // namespace

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Takes `lock_path` for `what` (the database file or the directory).
global::Result<std::unique_ptr<InstanceLock>> Lock(const std::string& what, const std::string& lock_path) {
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFile);
  if (fd < 0) return global::Errorf("cannot open lock file %s: %s", lock_path, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    std::string holder = err == EWOULDBLOCK ? HolderOf(fd) : "";
    ::close(fd);
    if (err != EWOULDBLOCK) return global::Errorf("cannot lock %s: %s", lock_path, std::strerror(err));
    if (holder.empty()) return global::Errorf("%s is in use by another process (lock file %s)", what, lock_path);
    return global::Errorf("%s is in use by PID %s (lock file %s)", what, holder, lock_path);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds without the PID; a refused start then names no holder.
    Log().Warnf("Cannot write the PID into lock file %s: %s", lock_path, std::strerror(errno));
  }
  return std::make_unique<InstanceLock>(fd);
}

}  // namespace

global::Result<std::unique_ptr<InstanceLock>> LockInstance(const std::string& path) { return Lock(path, path + ".lock"); }

global::Result<std::unique_ptr<InstanceLock>> LockDirectory(const std::string& dir) {
  return Lock(dir, dir + "/" + kDirectoryLockName);
}

global::Error PreparePrivateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EEXIST) return global::Errorf("cannot create %s: %s", path, std::strerror(errno));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return global::Errorf("cannot read %s: %s", path, std::strerror(errno));
  if ((st.st_mode & 077) != 0) {
    Log().Warnf("%s is readable by other users (mode %04o); chmod 600 it to keep it private", path,
                static_cast<unsigned>(st.st_mode & 07777));
  }
  return {};
}

global::Error PreparePrivateDir(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const bool existed = fs::exists(path, ec);
  if (!existed) {
    fs::path parent = fs::path(path).parent_path();
    if (!parent.empty() && !fs::exists(parent, ec)) {
      fs::create_directories(parent, ec);
      if (ec) return global::Errorf("cannot create directory %s: %s", parent.string(), ec.message());
    }
    if (::mkdir(path.c_str(), kPrivateDir) != 0 && errno != EEXIST) {
      return global::Errorf("cannot create directory %s: %s", path, std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return global::Errorf("cannot read %s: %s", path, std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return global::Errorf("%s is not a directory", path);
  if (::access(path.c_str(), W_OK | X_OK) != 0) {
    return global::Errorf("directory %s is not writable: %s", path, std::strerror(errno));
  }
  if (existed && (st.st_mode & 077) != 0) {
    Log().Warnf("Directory %s is open to other users (mode %04o); chmod 700 it to keep it private", path,
                static_cast<unsigned>(st.st_mode & 07777));
  }
  return {};
}

}  // namespace db
