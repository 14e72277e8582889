#include "pluginmgr/repo/internal/user_lock.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "pluginmgr/repo/repo.hpp"

namespace pluginmgr {

namespace internal {
struct UserLockEntry {
  std::mutex mu;
  int users = 0;  // holders and waiters; guarded by the table's mutex
};
}  // namespace internal

struct UserLocks {
  std::mutex mu;
  std::map<std::uint64_t, std::unique_ptr<internal::UserLockEntry>> entries;
};

global::Installed<UserLocks> InstallUserLocks() { return global::Install<UserLocks>(); }

namespace internal {

UserLockGuard::UserLockGuard(std::uint64_t user_id) : table_(global::SlotOf<UserLocks>().Get()), user_id_(user_id) {
  {
    std::lock_guard lk(table_.mu);
    auto& slot = table_.entries[user_id];
    if (!slot) slot = std::make_unique<UserLockEntry>();
    ++slot->users;
    entry_ = slot.get();
  }
  // Outside the table's mutex: another user's long change holds no one else.
  entry_->mu.lock();
}

UserLockGuard::~UserLockGuard() {
  entry_->mu.unlock();
  std::lock_guard lk(table_.mu);
  if (--entry_->users == 0) table_.entries.erase(user_id_);
}

std::size_t UserLocksInUse() {
  UserLocks& t = global::SlotOf<UserLocks>().Get();
  std::lock_guard lk(t.mu);
  return t.entries.size();
}

}  // namespace internal
}  // namespace pluginmgr
