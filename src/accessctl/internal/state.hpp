#pragma once
// Process-wide state shared by the access package's sources.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "db/db.hpp"

namespace accessctl::internal {

struct State {
  /// Role IDs whose role allows everything.
  std::shared_mutex role_mu;
  std::set<std::uint64_t> allow_all;

  /// Role ID -> granted app IDs.
  std::shared_mutex role_app_mu;
  std::map<std::uint64_t, std::set<std::string, std::less<>>> role_apps;

  /// One access-rule rebuild at a time. Taken before role_mu.
  std::mutex rebuild_mu;
};

State& St();

/// The given handle when set, else the main database.
db::DB Handle(const db::DB* h);

/// The allow-all role IDs, in ascending order.
std::vector<std::uint64_t> AllowAllRoles();

}  // namespace accessctl::internal
