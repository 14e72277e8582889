#pragma once
// The edition's run-once migrations for its strategy app. The edition hook
// calls RunMigrations before it registers the strategy app.

#include <cstdint>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "migration/migration.hpp"

namespace zelk5 {

/// The columns of the strategy app's trigger table that the migrations need.
/// The strategy app declares the full record on the same table; its
/// additive upgrade adds the rest.
struct Trigger {
  std::uint64_t ID = 0;
  std::string RangeType = "weekday";

  static void Describe(rec::Record<Trigger>& r);
};

/// Keeps only ASCII letters, digits and "_" of a listed table name, so that
/// it can stand quoted in a DROP statement.
std::string SanitizeTableName(std::string_view name);

/// The three scripts of the edition list (unsorted).
std::vector<migration::ScriptPtr> EditionScripts(const db::DB& h);

/// Ensures tables `migrations` and `zelk5_yqv_triggers` on the main
/// database and runs the edition list. The error is returned; start-up
/// stops on it. Not thread-safe (start-up only).
global::Error RunMigrations();

}  // namespace zelk5
