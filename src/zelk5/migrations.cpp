#include "zelk5/migrations.hpp"

#include "conf/config.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "fsbrowse/keys.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "program/keys.hpp"
#include "zelk5/internal/log.hpp"

namespace zelk5 {
namespace {

std::string RemoveAll(std::string s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
  return s;
}

// Drops the edition's name from the two data paths that once carried it.
global::Error MigratePaths() {
  conf::Config& core = conf::Instance(conf::kCoreAppID);
  for (std::string_view key : {fsbrowse::kFilePickerRoot.name, server::kAppDataBaseDir.name}) {
    std::string value = core.GetString(0, key);
    if (value.find("zelk5") == std::string::npos) continue;
    std::string fixed = RemoveAll(RemoveAll(value, "-zelk5"), "zelk5-");
    (void)core.SetString(0, key, fixed);  // a refused value keeps the old path, which still works
  }
  return {};
}

// Starts the strategy app over with empty tables: its settings and every
// table of the first generation go.
global::Error MigrateYqv2(const db::DB& h) {
  if (auto n = h.Exec("DELETE FROM settings WHERE \"key\" LIKE 'zelk5_yqv%'"); !n.ok()) {
    auto exists = db::TableExists(h, "settings");
    if (!exists.ok() || *exists) return global::Errorf("failed to delete zelk5_yqv settings: %w", n.error());
  }
  // The schema of the search path rather than a fixed "public", so that a
  // database kept in another schema is cleaned too.
  auto rows = h.GetDialect() == db::Dialect::kSQLite
                  ? h.Query("SELECT name FROM sqlite_master WHERE type='table' AND name LIKE 'zelk5_yqv%'")
                  : h.Query("SELECT tablename FROM pg_tables WHERE schemaname=current_schema() AND tablename LIKE "
                            "'zelk5_yqv%'");
  if (!rows.ok()) return global::Errorf("failed to list zelk5_yqv tables: %w", rows.error());
  for (const auto& row : rows->rows) {
    std::string name = SanitizeTableName(row[0].Text());
    if (name.empty()) continue;
    auto n = h.Exec("DROP TABLE IF EXISTS \"" + name + "\"");
    if (!n.ok()) return global::Errorf("failed to drop table %s: %w", name, n.error());
  }
  return {};
}

global::Error BackfillRangeTypes(const db::DB& h) {
  auto exists = db::TableExists(h, "zelk5_yqv_triggers");
  if (!exists.ok() || !*exists) return {};
  auto n = h.Exec("UPDATE zelk5_yqv_triggers SET range_type = 'weekday' WHERE range_type IS NULL OR range_type = ''");
  if (!n.ok()) return global::Errorf("failed to backfill range_type on zelk5_yqv_triggers: %w", n.error());
  return {};
}

}  // namespace

void Trigger::Describe(rec::Record<Trigger>& r) {
  r.Name("zelk5.Trigger").Table("zelk5_yqv_triggers");
  r.Field("ID", &Trigger::ID).Json("id").Column("id").PrimaryKey().AutoIncrement();
  r.Field("RangeType", &Trigger::RangeType).Json("rangeType").Column("range_type").NotNull().Default("'weekday'");
}

std::string SanitizeTableName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') out += c;
  }
  return out;
}

std::vector<migration::ScriptPtr> EditionScripts(const db::DB& h) {
  return {
      std::make_shared<migration::BaseScript>("migrate_zelk5_paths", "Update paths for zelk5 integration",
                                              "v0.21.0-zelk5", [] { return MigratePaths(); }),
      std::make_shared<migration::BaseScript>("migrate_zelk5_yqv2", "Migrate from yqv v1 to yqv v2", "v0.70.2-zelk5",
                                              [h] { return MigrateYqv2(h); }),
      std::make_shared<migration::BaseScript>("migrate_zelk5_yqv_range_types",
                                              "Backfill range_type for existing YQV triggers", "v0.71.0-zelk5",
                                              [h] { return BackfillRangeTypes(h); }),
  };
}

global::Error RunMigrations() {
  db::DB h = db::MainDB();
  db::EnsureTable<migration::Migration>(&h);
  db::EnsureTable<Trigger>(&h);
  migration::MigrationManager m(EditionScripts(h), h);
  if (auto err = m.ExecuteMigrations()) {
    Log().Errorf("failed to execute edition migrations: %v", err);
    return err;
  }
  return {};
}

}  // namespace zelk5
