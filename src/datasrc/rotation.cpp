// Re-sealing the connections' secrets for a change of master secret. Runs in
// the rotation command, with no server, the plugins or their manager.
#include <set>

#include "conf/rotation.hpp"
#include "datasrc/datasrc.hpp"
#include "db/schema.hpp"
#include "db/store.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"

namespace datasrc {
namespace {

struct RowCounts {
  conf::ResealCounts values;
  int plain = 0;  // texts of plugin or descriptor rows that were never sealed
};

// The names to re-seal: the encrypted fields of a known built-in; none (try
// every text) for plugin rows, stored descriptors and services that are
// gone, whose declarations only their plugin or descriptor holds.
std::optional<std::set<std::string>> DeclaredSecrets(core::Registry& reg, bool plugin, const std::string& service) {
  if (plugin) return std::nullopt;
  auto built_ins = reg.GetBuiltIns();
  if (!built_ins.contains(service)) return std::nullopt;
  std::set<std::string> names;
  for (const ConfigField& f : reg.GetConfigFields(service)) {
    if (f.Encrypt) names.insert(f.Name);
    else names.erase(f.Name);
  }
  return names;
}

// Re-seals one row; false when it was skipped.
global::Result<bool> RotateRow(const db::DB& tx, core::Registry& reg, const enc::Rotation& r,
                               const std::vector<db::Value>& row, RowCounts& counts) {
  const auto id = static_cast<std::uint64_t>(row[0].Int());
  const auto uid = static_cast<std::uint64_t>(row[1].Int());
  const std::string& service = row[2].Text();
  const bool plugin = !row[3].IsNull();
  const std::string& raw = row[4].Text();
  if (raw.empty()) return true;
  auto parsed = json::Parse(raw);
  if (!parsed.ok() || !parsed->is_object()) {
    return global::Errorf("malformed configuration JSON: %w",
                          parsed.ok() ? global::Error::New("not an object") : parsed.error());
  }
  json::Value config = std::move(*parsed);
  const auto declared = DeclaredSecrets(reg, plugin, service);
  const enc::EncryptorPtr old_key = r.OldForUser(uid);
  const enc::EncryptorPtr new_key = r.NewForUser(uid);
  conf::ResealCounts row_counts;
  int plain = 0;
  bool changed = false;
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (declared && !declared->contains(it.key())) continue;
    if (it->is_null()) continue;
    if (!it->is_string()) {
      if (declared) return global::Errorf("field %q is not a string: %v", it.key(), json::Dump(*it));
      continue;
    }
    const std::string& text = it->get_ref<const std::string&>();
    if (text.empty()) continue;
    auto sealed = conf::Reseal(old_key, new_key, text);
    if (!sealed.ok()) return sealed.error();
    if (sealed->outcome == conf::ResealOutcome::kUnreadable) {
      // A declared secret that opens under neither key skips the row; a
      // text of an undeclared row is simply a plain setting.
      if (declared) return sealed->why;
      ++plain;
      continue;
    }
    row_counts.Add(sealed->outcome);
    if (sealed->outcome == conf::ResealOutcome::kResealed) {
      *it = sealed->value;
      changed = true;
    }
  }
  if (changed) {
    auto n = tx.Exec("UPDATE datasrc_connections SET configuration = ? WHERE id = ?", {json::Dump(config), id});
    if (!n.ok()) return global::Errorf("failed to persist configuration: %w", n.error());
  }
  counts.values.resealed += row_counts.resealed;
  counts.values.already_new += row_counts.already_new;
  counts.plain += plain;
  return true;
}

}  // namespace

global::Error RotateEncryption(const enc::Rotation& r) {
  core::Registry reg;
  RegisterBuiltIns(reg, std::make_shared<ratelimit::RateLimiter>());
  RowCounts counts;
  // A database that never ran the data sources has nothing to move.
  auto exists = db::TableExists(db::MainDB(), "datasrc_connections");
  if (exists.ok() && !*exists) {
    conf::LogRotationCounts("datasrc", counts.values);
    return {};
  }
  auto err = db::MainDB().Transaction([&](const db::DB& tx) -> global::Error {
    counts = {};
    auto rows = tx.Query("SELECT id, user_id, service, plugin_id, configuration FROM datasrc_connections");
    if (!rows.ok()) return global::Errorf("failed to load connections: %w", rows.error());
    for (const auto& row : rows->rows) {
      // Each row in a savepoint of its own: a failed write undoes only it.
      global::Error row_err = tx.Transaction([&](const db::DB& sp) -> global::Error {
        auto done = RotateRow(sp, reg, r, row, counts);
        return done.ok() ? global::Error{} : done.error();
      });
      if (row_err) {
        conf::RotationLog().Warnf("datasrc: skipping datasrc_connections[%d]: %v", row[0].Int(), row_err);
        ++counts.values.unreadable;
      }
    }
    return {};
  });
  if (err) return err;
  conf::LogRotationCounts("datasrc", counts.values);
  if (counts.plain > 0)
    conf::RotationLog().Infof("datasrc: left %d plain value(s) of plugin and descriptor connections", counts.plain);
  return {};
}

}  // namespace datasrc
