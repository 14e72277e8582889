#pragma once
// Process-wide state shared by the access package's sources.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/db.hpp"

namespace web {
class App;
}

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

  /// User ID -> (role ID, active) as the access middleware last read them.
  std::shared_mutex standing_mu;
  struct Standing {
    std::uint64_t role_id = 0;
    bool active = false;
  };
  std::unordered_map<std::uint64_t, Standing> standing;
  /// Bumped by every ForgetUserStanding; a load keeps its row only when no
  /// change was announced while it read.
  std::uint64_t standing_generation = 0;

  /// Role ID -> the paths GetAcls answers, and the generation that drops
  /// them (DropAclPaths) bumps.
  std::shared_mutex acl_mu;
  std::unordered_map<std::uint64_t, std::shared_ptr<const RulePaths>> acl_paths;
  std::uint64_t acl_generation = 0;

  /// The App whose routes a changed rule rebuilds the rules from; set by
  /// RegisterAclRoutes before serving.
  std::atomic<const web::App*> acl_app = nullptr;
};

State& St();

/// The given handle when set, else the main database.
db::DB Handle(const db::DB* h);

/// Forgets every role's cached rule paths (rules or roles changed).
void DropAclPaths();

/// The allow-all role IDs, in ascending order.
std::vector<std::uint64_t> AllowAllRoles();

}  // namespace accessctl::internal
