#pragma once
// Run-once migrations: named, versioned scripts that change stored data
// exactly once per installation. Each run is recorded in table `migrations`
// of the main database; a script counts as done when its row (same name and
// version) says it was executed without error. A failed script is recorded
// with its message, blocks the scripts after it and runs again at the next
// start.
//
//   migration::MigrationManager m({std::make_shared<migration::BaseScript>(...)});
//   if (auto err = m.ExecuteMigrations()) ...;

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "clk/clock.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace migration {

/// One row of table `migrations`: the last run of a script name and version.
struct Migration {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Description;
  std::string Version;
  bool Executed = false;  // also true after a failed run
  global::Time ExecutedAt;
  std::chrono::nanoseconds Duration{0};
  std::string Error;  // message of the last run's failure; empty after a success

  static void Describe(rec::Record<Migration>& r);
};

/// A script the manager can run.
class MigrationScript {
 public:
  virtual ~MigrationScript() = default;
  virtual std::string GetName() const = 0;
  virtual std::string GetDescription() const = 0;
  /// A semantic version ("1.2.0", "v0.21.0-zelk5").
  virtual std::string GetVersion() const = 0;
  virtual global::Error Execute() = 0;
};

/// The plain script: fixed texts and a function.
struct BaseScript : MigrationScript {
  std::string Name;
  std::string Description;
  std::string Version;
  std::function<global::Error()> ExecuteFn;

  BaseScript(std::string name, std::string description, std::string version, std::function<global::Error()> fn)
      : Name(std::move(name)), Description(std::move(description)), Version(std::move(version)),
        ExecuteFn(std::move(fn)) {}

  std::string GetName() const override { return Name; }
  std::string GetDescription() const override { return Description; }
  std::string GetVersion() const override { return Version; }
  global::Error Execute() override { return ExecuteFn ? ExecuteFn() : global::Error{}; }
};

using ScriptPtr = std::shared_ptr<MigrationScript>;

/// Runs a list of scripts against one database. Not thread-safe: made and
/// used by start-up, one at a time.
class MigrationManager {
 public:
  /// `h` null: the main database at the time of ExecuteMigrations. The clock
  /// times the runs and stamps `ExecutedAt`.
  explicit MigrationManager(std::vector<ScriptPtr> scripts, db::DB h = {},
                            const clk::Clock& clock = clk::Default());

  /// Ensures the table, then runs the pending scripts in version order and
  /// records each run. Stops at the first failing script: "migration %s (v%s)
  /// failed: %s". A version that does not parse is fatal ("Error parsing
  /// migration script version: %v"); when the fatal handler returns (tests)
  /// that text comes back as the error and nothing runs.
  global::Error ExecuteMigrations();

 private:
  std::vector<ScriptPtr> scripts_;
  db::DB h_;
  const clk::Clock& clock_;
};

/// The core list: ensures table `migrations` on the main database and runs
/// the core scripts. A failure is fatal: the migration line "failed to execute
/// migrations: %v"; when the fatal handler returns (tests) the error comes
/// back.
global::Error RunMigrations();

/// The core scripts, in the order they are declared (the manager sorts them).
std::vector<ScriptPtr> CoreScripts(const db::DB& h);

}  // namespace migration
