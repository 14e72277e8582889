#pragma once
// One mutex per key, made on first use and kept for the run (the keys are
// vault IDs, so the table is bounded by the vaults). Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace vault::internal {

class KeyedLocks {
 public:
  /// The key's lock when nobody holds it, else an empty lock; never waits.
  std::unique_lock<std::mutex> TryLock(std::uint64_t key) {
    std::mutex* m = nullptr;
    {
      std::lock_guard lock(mu_);
      auto& slot = locks_[key];
      if (!slot) slot = std::make_unique<std::mutex>();
      m = slot.get();
    }
    return std::unique_lock<std::mutex>(*m, std::try_to_lock);
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace vault::internal
