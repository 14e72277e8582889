#pragma once
// One process per database: an exclusive advisory lock on "<path>.lock"
// that lives as long as the returned object, holding the owner's PID so a
// refused start can say who has it. Commands that write the database
// (serve, restore, secret rotation) take it before they touch anything.
// Private files: the databases hold password hashes, sealed secrets and
// sessions, so new ones are created readable by the owner only.
//
//   auto lock = db::LockInstance("/srv/terminal/terminal.db");
//   if (!lock.ok()) return lock.error();  // "terminal.db is in use by PID 4242"

#include <memory>
#include <string>

#include "global/error.hpp"

namespace db {

/// Held while alive; the lock is released when it is destroyed (or the
/// process ends, whatever way it ends).
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_;
};

/// Takes the lock beside `path` (the file "<path>.lock", created 0600)
/// without waiting: when another process, or another holder in this one,
/// has it, the error names the file and the holder's PID.
global::Result<std::unique_ptr<InstanceLock>> LockInstance(const std::string& path);

/// The lock file inside a locked directory.
inline constexpr const char* kDirectoryLockName = ".instance.lock";

/// The same for a directory (the application data directory): the file
/// kDirectoryLockName inside it, so no write access to its parent is needed.
global::Result<std::unique_ptr<InstanceLock>> LockDirectory(const std::string& dir);

/// Creates the file `path` 0600 when it does not exist; an existing one
/// is left as it is, with a warning when group or others may read it.
/// SQLite gives its -wal and -shm files the mode of the database file.
global::Error PreparePrivateFile(const std::string& path);

/// Creates the directory `path` (and missing parents) 0700 and checks that
/// it is a directory this process can write; an existing one keeps its
/// mode, with a warning when group or others may enter it.
global::Error PreparePrivateDir(const std::string& path);

}  // namespace db
