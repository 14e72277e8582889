#pragma once
// The profile route's memory of users' rows: GET /api/user comes with every
// page load, and reading the row was the largest part of it. Whoever writes
// a user's row calls user::ForgetUser afterwards, so the next request reads again.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "types/types.hpp"
#include "web/gathered_body.hpp"

namespace user::internal {

/// A user's row as the profile route shows it, and its JSON as the
/// profile writes it: `json` ends with the "acl" member's name when
/// `acl_last` (the role's rule paths follow it there), else it is the whole
/// record with an empty rule list.
struct KeptProfile {
  types::User row;
  std::string json;
  bool acl_last = false;

  /// The encoded forms of the profile answer written from this row, the
  /// rule paths `acl` and the settings text `settings`: the same forms
  /// while both are the same kept texts, new ones once either was
  /// replaced (a changed row is a new KeptProfile). Holding both texts
  /// keeps their addresses from being reused by a later version.
  std::shared_ptr<web::EncodedForms> FormsFor(const std::shared_ptr<const void>& acl,
                                              const std::shared_ptr<const void>& settings) const;

 private:
  mutable std::mutex forms_mu_;
  mutable std::shared_ptr<const void> forms_acl_, forms_settings_;
  mutable std::shared_ptr<web::EncodedForms> forms_;
};

/// The shown columns of each user's row as the profile route last read
/// them. A read that raced a change keeps nothing: the change moved the
/// generation the reader took before it read.
class ProfileCache {
 public:
  /// Kept rows at most; the map is emptied when full.
  static constexpr std::size_t kMaxUsers = 4096;

  std::shared_ptr<const KeptProfile> Find(std::uint64_t user_id) const;
  std::uint64_t Generation() const;
  /// Writes `row`'s JSON and keeps both unless a Forget came after
  /// `generation` was taken; returns them either way.
  std::shared_ptr<const KeptProfile> Keep(std::uint64_t user_id, std::uint64_t generation, types::User row);
  void Forget(std::uint64_t user_id);
  /// Rows kept now.
  std::size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::uint64_t, std::shared_ptr<const KeptProfile>> rows_;
  std::uint64_t generation_ = 0;
};

/// The account routes' cache (in the routes' state).
ProfileCache& Profiles();

}  // namespace user::internal
