#pragma once
// What one server's database layer holds: the main handle with its type and
// DSN, the operation counters per store label, and the lock that keeps a
// backup and a restore of the main file apart.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "db/db.hpp"

namespace db {

struct MainState {
  std::mutex mu;  // guards handle, type, dsn
  DB handle;
  std::string type;
  std::string dsn;

  std::shared_mutex counters_mu;
  std::map<std::string, std::shared_ptr<OpCounters>, std::less<>> counters;

  // Backup and restore of the main file never overlap.
  std::mutex file_ops_mu;
};

/// The installed state (global::SlotOf<MainState>()).
MainState& CurrentMain();

}  // namespace db
