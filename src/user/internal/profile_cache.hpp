#pragma once
// The profile route's memory of users' rows: GET /api/user comes with every
// page load, and reading the row was the largest part of it. Whoever writes
// a user's row calls user::ForgetUser afterwards, so the next request reads again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "types/types.hpp"

namespace user::internal {

/// The shown columns of each user's row as the profile route last read
/// them. A read that raced a change keeps nothing: the change moved the
/// generation the reader took before it read.
class ProfileCache {
 public:
  /// Kept rows at most; the map is emptied when full.
  static constexpr std::size_t kMaxUsers = 4096;

  std::optional<types::User> Find(std::uint64_t user_id) const;
  std::uint64_t Generation() const;
  /// Keeps `row` unless a Forget came after `generation` was taken.
  void Keep(std::uint64_t user_id, std::uint64_t generation, const types::User& row);
  void Forget(std::uint64_t user_id);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, types::User> rows_;
  std::uint64_t generation_ = 0;
};

/// The account routes' cache (in the routes' state).
ProfileCache& Profiles();

}  // namespace user::internal
