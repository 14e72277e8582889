#pragma once
// One mutex per user for the whole-value read, change and write of that
// user's repository list and trust store.

#include <cstdint>
#include <mutex>

namespace pluginmgr::internal {

/// The user's lock; lives for the process. Not recursive.
std::mutex& UserLock(std::uint64_t user_id);

}  // namespace pluginmgr::internal
