// Re-sealing the import configurations for a change of master secret. Runs
// in the rotation command: no Setup, no plugins, so which configuration
// values are secret (the plugins' field definitions) is unknown here; every
// text is tried, and only what opens under a key of its owner is sealed.
#include <filesystem>

#include "apps/taxes/taxes.hpp"
#include "conf/rotation.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace taxes {
namespace {

struct Counts {
  conf::ResealCounts values;
  int plain = 0;  // texts that open under neither key: plain settings of the plugin
};

global::Error RotateRow(const db::DB& tx, const enc::Rotation& r, const std::vector<db::Value>& row, Counts& counts) {
  const std::int64_t id = row[0].Int();
  const auto uid = static_cast<std::uint64_t>(row[1].Int());
  if (row[2].IsNull() || row[2].Text().empty()) return {};
  auto parsed = json::Parse(row[2].Text());
  if (!parsed.ok() || !parsed->is_object()) {
    return global::Errorf("malformed configuration JSON: %w",
                          parsed.ok() ? global::Error::New("not an object") : parsed.error());
  }
  json::Value config = std::move(*parsed);
  const enc::EncryptorPtr old_key = r.OldForUser(uid);
  const enc::EncryptorPtr new_key = r.NewForUser(uid);
  Counts row_counts;
  bool changed = false;
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    auto sealed = conf::Reseal(old_key, new_key, it->get_ref<const std::string&>());
    if (!sealed.ok()) return sealed.error();
    if (sealed->outcome == conf::ResealOutcome::kUnreadable) {
      ++row_counts.plain;
      continue;
    }
    row_counts.values.Add(sealed->outcome);
    if (sealed->outcome == conf::ResealOutcome::kResealed) {
      *it = sealed->value;
      changed = true;
    }
  }
  if (changed) {
    auto n = tx.Exec("UPDATE taxes_import_config SET configuration = ? WHERE id = ?", {json::Dump(config), id});
    if (!n.ok()) return global::Errorf("failed to store rotated taxes_import_config[%d]: %w", id, n.error());
  }
  counts.values.resealed += row_counts.values.resealed;
  counts.values.already_new += row_counts.values.already_new;
  counts.plain += row_counts.plain;
  return {};
}

}  // namespace

global::Error RotateImportConfigs(const db::DB& h, const enc::Rotation& r) {
  Counts counts;
  auto exists = db::TableExists(h, "taxes_import_config");
  if (!exists.ok()) return exists.error();
  if (!*exists) {
    conf::LogRotationCounts("taxes", counts.values);
    return {};
  }
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    counts = {};
    auto rows = tx.Query("SELECT id, user_id, configuration FROM taxes_import_config ORDER BY id");
    if (!rows.ok()) return global::Errorf("failed to load import configurations: %w", rows.error());
    for (const auto& row : rows->rows) {
      if (auto row_err = RotateRow(tx, r, row, counts)) return row_err;
    }
    return {};
  });
  if (err) return err;
  conf::LogRotationCounts("taxes", counts.values);
  if (counts.plain > 0) conf::RotationLog().Infof("taxes: left %d plain configuration value(s)", counts.plain);
  return {};
}

global::Error TaxesApp::RotateEncryption(const enc::Rotation& r) {
  // A SQLite store that was never made holds nothing; opening it would
  // leave an empty file behind.
  if (db::MainDB().GetDialect() == db::Dialect::kSQLite) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(files::AppDataDir(kAppID)) / "taxes.db", ec)) {
      conf::LogRotationCounts("taxes", {});
      return {};
    }
  }
  auto h = db::OpenAppStore(kAppID, "taxes", "taxes.db");
  if (!h.ok()) return global::Errorf("failed to open taxes database: %w", h.error());
  auto err = RotateImportConfigs(*h, r);
  h->Close();
  return err;
}

}  // namespace taxes
