#include "apps/chat/channels/search_limiter.hpp"

namespace chat {

bool SearchLimiter::Allow(std::uint64_t key) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxKeys) {
      // A full bucket remembers nothing a fresh one would not.
      std::erase_if(buckets_, [&](const auto& kv) { return kv.second->Tokens() >= burst_; });
    }
    if (buckets_.size() >= kMaxKeys) buckets_.erase(buckets_.begin());
    it = buckets_.emplace(key, std::make_unique<concurrency::TokenBucket>(rps_, burst_)).first;
  }
  const bool ok = it->second->Allow();
  (ok ? allowed_ : rejected_).fetch_add(1);
  return ok;
}

}  // namespace chat
