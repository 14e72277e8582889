#include "pluginmgr/repo/internal/user_lock.hpp"

#include <map>
#include <memory>

namespace pluginmgr::internal {

std::mutex& UserLock(std::uint64_t user_id) {
  static std::mutex mu;
  static std::map<std::uint64_t, std::unique_ptr<std::mutex>> locks;
  std::lock_guard guard(mu);
  auto& slot = locks[user_id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace pluginmgr::internal
