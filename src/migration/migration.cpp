#include "migration/migration.hpp"

#include <algorithm>

#include "db/store.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/semver.hpp"
#include "migration/internal/log.hpp"
#include "migration/scripts/scripts.hpp"

namespace migration {

void Migration::Describe(rec::Record<Migration>& r) {
  r.Name("migration.Migration").Table("migrations");
  r.Field("ID", &Migration::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("Name", &Migration::Name).Json("name").Column("name");
  r.Field("Description", &Migration::Description).Json("description").Column("description");
  r.Field("Version", &Migration::Version).Json("version").Column("version");
  r.Field("Executed", &Migration::Executed).Json("executed").Column("executed");
  r.Field("ExecutedAt", &Migration::ExecutedAt).Json("executedAt").Column("executed_at");
  r.Field("Duration", &Migration::Duration).Json("duration").Column("duration");
  r.Field("Error", &Migration::Error).Json("error").Column("error");
}

MigrationManager::MigrationManager(std::vector<ScriptPtr> scripts, db::DB h, const clk::Clock& clock)
    : scripts_(std::move(scripts)), h_(std::move(h)), clock_(clock) {}

global::Error MigrationManager::ExecuteMigrations() {
  Log().Infof("Checking for pending migration scripts");
  db::DB h = h_ ? h_ : db::MainDB();
  db::EnsureTable<Migration>(&h);

  struct Entry {
    global::Semver version;
    ScriptPtr script;
  };
  std::vector<Entry> order;
  order.reserve(scripts_.size());
  for (const auto& s : scripts_) {
    auto v = global::ParseSemver(s->GetVersion());
    if (!v.ok()) {
      Log().Fatalf("Error parsing migration script version: %v", v.error());
      return global::Errorf("Error parsing migration script version: %w", v.error());
    }
    order.push_back({*v, s});
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Entry& a, const Entry& b) { return global::CompareSemver(a.version, b.version) < 0; });

  for (const auto& [version, script] : order) {
    const std::string name = script->GetName();
    const std::string ver = script->GetVersion();
    // A failed look-up counts as "never run": running a script twice is
    // what every script is written to tolerate.
    auto found = h.First<Migration>("name = ? AND version = ?", {name, ver});
    if (found.ok() && found->Executed && found->Error.empty()) {
      Log().Infof("Migration %s (%s) already executed, skipping", name, ver);
      continue;
    }

    Migration row;
    row.Name = name;
    row.Description = script->GetDescription();
    row.Version = ver;
    if (found.ok()) {
      row.ID = found->ID;
      if (!found->Error.empty()) Log().Warnf("Retrying previously failed migration: %s (v%s)", name, ver);
    }

    Log().Infof("Executing migration: %s (v%s)", name, ver);
    const auto start = clock_.Now();
    global::Error err = script->Execute();
    const auto end = clock_.Now();
    row.Executed = true;
    row.ExecutedAt = global::Time::FromSys(end);
    row.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
    if (err) {
      row.Error = err.Text();
      Log().Errorf("Migration failed: %s (v%s): %v", name, ver, err);
    } else {
      Log().Infof("Migration completed successfully: %s (v%s) in %v", name, ver, row.Duration);
    }

    // Failing to record the run only costs a repeat at the next start.
    if (!found.ok()) {
      if (auto serr = h.Insert(row)) Log().Errorf("Failed to create migration record: %v", serr);
    } else {
      auto n = h.Update(row);
      if (!n.ok()) Log().Errorf("Failed to update migration record: %v", n.error());
    }

    if (err) return global::Errorf("migration %s (v%s) failed: %s", name, ver, err.Text());
  }
  return {};
}

std::vector<ScriptPtr> CoreScripts(const db::DB& h) {
  return {
      std::make_shared<BaseScript>("remove-bgjobs-sweep-task",
                                   "Removes the obsolete bgjobs-sweep-archived scheduler task", "1.0.0",
                                   [h] { return scripts::RemoveBgjobsSweepTask(h); }),
      std::make_shared<BaseScript>("migrate-encryption-v2",
                                   "Re-encrypts all sensitive data from legacy age format to per-user AES-256-GCM",
                                   "1.1.0", [h] { return scripts::MigrateEncryptionV2Everywhere(h); }),
      std::make_shared<BaseScript>("remove-ddns-account-name-unique-idx",
                                   "Relaxes ddns_accounts.name from UNIQUE to a plain index so one account can hold "
                                   "multiple hostname registrations",
                                   "1.2.0", [h] { return scripts::RemoveDdnsAccountNameUniqueIdx(h); }),
      std::make_shared<BaseScript>("remove-welcome-content-settings", "Removes obsolete welcome page settings rows",
                                   "1.2.2", [h] { return scripts::RemoveWelcomeContentSettings(h); }),
  };
}

global::Error RunMigrations() {
  db::DB h = db::MainDB();
  db::EnsureTable<Migration>(&h);
  MigrationManager m(CoreScripts(h), h);
  if (auto err = m.ExecuteMigrations()) {
    Log().Fatalf("failed to execute migrations: %v", err);
    return err;
  }
  return {};
}

}  // namespace migration
