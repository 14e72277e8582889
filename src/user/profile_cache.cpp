#include "user/internal/profile_cache.hpp"

#include <mutex>

#include "accessctl/access.hpp"
#include "user/user.hpp"

namespace user::internal {

std::optional<types::User> ProfileCache::Find(std::uint64_t user_id) const {
  std::shared_lock lock(mu_);
  auto it = rows_.find(user_id);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

std::uint64_t ProfileCache::Generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

void ProfileCache::Keep(std::uint64_t user_id, std::uint64_t generation, const types::User& row) {
  std::unique_lock lock(mu_);
  if (generation != generation_) return;
  if (rows_.size() >= kMaxUsers) rows_.clear();
  rows_[user_id] = row;
}

void ProfileCache::Forget(std::uint64_t user_id) {
  std::unique_lock lock(mu_);
  rows_.erase(user_id);
  ++generation_;
}

}  // namespace user::internal

namespace user {

void ForgetUser(std::uint64_t user_id) {
  internal::Profiles().Forget(user_id);
  accessctl::ForgetUserStanding(user_id);
}

}  // namespace user
