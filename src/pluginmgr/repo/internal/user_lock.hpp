#pragma once
// One mutex per user for the whole-value read, change and write of that
// user's repository list and trust store. The table keeps a user's mutex
// only while someone holds it or waits for it, so it never grows past the
// number of callers at one time.

#include <cstddef>
#include <cstdint>

namespace pluginmgr {
struct UserLocks;
}

namespace pluginmgr::internal {

struct UserLockEntry;

/// Holds one user's lock for its lifetime. Not recursive: a second guard
/// for the same user on the same thread dead-locks.
class UserLockGuard {
 public:
  explicit UserLockGuard(std::uint64_t user_id);
  ~UserLockGuard();
  UserLockGuard(const UserLockGuard&) = delete;
  UserLockGuard& operator=(const UserLockGuard&) = delete;

 private:
  UserLocks& table_;
  std::uint64_t user_id_;
  UserLockEntry* entry_;
};

/// How many users' mutexes the table holds now (held or waited for).
std::size_t UserLocksInUse();

}  // namespace pluginmgr::internal
