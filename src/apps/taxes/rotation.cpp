// Re-sealing the import configurations for a change of master secret. Runs
// in the rotation command: no Setup, no plugins, so which configuration
// values are secret (the plugins' field definitions) is unknown here. A
// sealed value has a recognisable shape (base64 of a nonce, the ciphertext
// and its tag), and only values of that shape are tried.
#include <filesystem>

#include "apps/taxes/taxes.hpp"
#include "codec/base64.hpp"
#include "conf/rotation.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace taxes {
namespace {

// Nonce and tag of an encryptor's sealing: anything shorter was never sealed.
constexpr std::size_t kMinSealedBytes = 12 + 16;

bool LooksSealed(const std::string& text) {
  auto raw = codec::Base64Decode(text, codec::kStdEncoding);
  return raw.ok() && raw->size() >= kMinSealedBytes;
}

// The configuration as a map of texts; none when it is not one.
global::Result<json::Value> ParseConfiguration(const db::Value& column) {
  if (column.IsNull() || column.Text().empty()) return json::Value::object();
  auto parsed = json::Parse(column.Text());
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return global::Error::New("configuration is not a JSON object");
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (!it->is_string()) return global::Errorf("configuration value %q is not a text", it.key());
  }
  return std::move(*parsed);
}

// Row columns: id, user_id, connection_id, plugin_id, configuration.
global::Error RotateRow(const db::DB& tx, const enc::Rotation& r, const std::vector<db::Value>& row,
                        conf::ResealCounts& counts) {
  const std::int64_t id = row[0].Int();
  const auto uid = static_cast<std::uint64_t>(row[1].Int());
  // A connection import keeps its secrets with the connection, which the
  // data sources rotate.
  if (!row[2].IsNull()) return {};
  if (row[3].IsNull()) {
    conf::RotationLog().Warnf("taxes: skipping taxes_import_config[%d]: unknown config type", id);
    ++counts.unreadable;
    return {};
  }
  auto config = ParseConfiguration(row[4]);
  if (!config.ok()) {
    conf::RotationLog().Warnf("taxes: skipping taxes_import_config[%d]: %v", id, config.error());
    ++counts.unreadable;
    return {};
  }
  const enc::EncryptorPtr old_key = r.OldForUser(uid);
  const enc::EncryptorPtr new_key = r.NewForUser(uid);
  bool changed = false;
  for (auto it = config->begin(); it != config->end(); ++it) {
    const std::string& text = it->get_ref<const std::string&>();
    if (!LooksSealed(text)) continue;
    auto sealed = conf::Reseal(old_key, new_key, text);
    if (!sealed.ok()) {
      return global::Errorf("failed to encrypt configuration field %q for taxes_import_config[%d]: %w", it.key(), id,
                            sealed.error());
    }
    counts.Add(sealed->outcome);
    if (sealed->outcome == conf::ResealOutcome::kUnreadable) {
      conf::RotationLog().Warnf("taxes: skipping taxes_import_config[%d]: %v", id, sealed->why);
    } else if (sealed->outcome == conf::ResealOutcome::kResealed) {
      *it = sealed->value;
      changed = true;
    }
  }
  if (!changed) return {};
  // Written as is: the record's own save step would seal the values again.
  auto n = tx.Exec("UPDATE taxes_import_config SET configuration = ? WHERE id = ?", {json::Dump(*config), id});
  if (!n.ok()) return global::Errorf("failed to update taxes_import_config[%d]: %w", id, n.error());
  return {};
}

}  // namespace

global::Result<conf::ResealCounts> RotateImportConfigs(const db::DB& h, const enc::Rotation& r) {
  conf::ResealCounts counts;
  auto exists = db::TableExists(h, "taxes_import_config");
  if (!exists.ok()) return exists.error();
  if (!*exists) return counts;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    counts = {};
    auto rows = tx.Query(
        "SELECT id, user_id, connection_id, plugin_id, configuration FROM taxes_import_config ORDER BY id");
    if (!rows.ok()) return global::Errorf("failed to load taxes_import_config: %w", rows.error());
    for (const auto& row : rows->rows) {
      if (auto row_err = RotateRow(tx, r, row, counts)) return row_err;
    }
    return {};
  });
  if (err) return err;
  return counts;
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
  auto counts = RotateImportConfigs(*h, r);
  h->Close();
  if (!counts.ok()) return counts.error();
  conf::LogRotationCounts("taxes", *counts);
  return {};
}

}  // namespace taxes
