#include "migration/scripts/scripts.hpp"

#include <cctype>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "db/schema.hpp"
#include "db/existing_store.hpp"
#include "db/store.hpp"
#include "enc/credential_store.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"
#include "global/json.hpp"
#include "global/logging.hpp"
#include "migration/internal/log.hpp"

namespace scripts {
namespace {

bool Exists(const db::DB& h, const std::string& table) {
  auto r = db::TableExists(h, table);
  return r.ok() && *r;
}

bool IndexExists(const db::DB& h, const std::string& index) {
  auto rows = h.GetDialect() == db::Dialect::kPostgres
                  ? h.Query("SELECT 1 FROM pg_indexes WHERE schemaname = current_schema() AND indexname = ?", {index})
                  : h.Query("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {index});
  return rows.ok() && !rows->empty();
}

// A cell as text (NULL: empty).
std::string Text(const db::Value& v) { return v.IsNull() ? std::string() : v.Text(); }

// The encryptor of an owner: the user's when `user` is set, else the system's.
enc::EncryptorPtr Owner(const Sealers& s, bool user, std::int64_t user_id) {
  return user ? s.ForUser(static_cast<std::uint64_t>(user_id)) : s.ForSystem();
}

// Single sealed values in one column.
global::Error MigrateFixedColumn(const db::DB& h, const Sealers& s, const std::string& table,
                                 const std::string& column, const std::string& owner_column, bool owner_is_user) {
  std::string sql = "SELECT id, " + db::Quote(column);
  if (!owner_column.empty()) sql += ", " + db::Quote(owner_column);
  sql += " FROM " + db::Quote(table);
  auto rows = h.Query(sql);
  if (!rows.ok()) return global::Errorf("scan %s: %w", table, rows.error());
  int rewritten = 0;
  for (const auto& row : rows->rows) {
    const std::int64_t id = row[0].Int();
    const std::string value = Text(row[1]);
    if (value.empty()) continue;
    auto plain = s.LegacyDecrypt(value);
    if (!plain.ok()) continue;  // current format, never sealed, or damaged: leave it
    const std::int64_t owner = owner_column.empty() ? 0 : row[2].Int();
    auto sealed = Owner(s, owner_is_user, owner)->Encrypt(*plain);
    if (!sealed.ok()) return global::Errorf("encrypt %s id=%d: %w", table, id, sealed.error());
    auto n = h.Exec("UPDATE " + db::Quote(table) + " SET " + db::Quote(column) + " = ? WHERE id = ?", {*sealed, id});
    if (!n.ok()) return global::Errorf("update %s id=%d: %w", table, id, n.error());
    ++rewritten;
  }
  if (rewritten > 0) migration::Log().Infof("re-encrypted %d row(s) in %s", rewritten, table);
  return {};
}

// Re-seals the string members of a JSON object that open as the older
// format. `fail` names the member in the error text. Returns whether any
// member changed.
global::Result<bool> ResealMembers(json::Value& obj, const enc::EncryptorPtr& key, const Sealers& s,
                                   const std::function<global::Error(const std::string&, const global::Error&)>& fail) {
  bool changed = false;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it->is_string()) continue;
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) continue;
    auto plain = s.LegacyDecrypt(text);
    if (!plain.ok()) continue;
    auto sealed = key->Encrypt(*plain);
    if (!sealed.ok()) return fail(it.key(), sealed.error());
    *it = *sealed;
    changed = true;
  }
  return changed;
}

global::Error MigrateSettings(const db::DB& h, const Sealers& s) {
  auto rows = h.Query(
      "SELECT id, user_id, is_user_specific, encrypted, \"type\", \"value\" FROM settings WHERE encrypted = ?", {true});
  if (!rows.ok()) return global::Errorf("scan encrypted settings: %w", rows.error());
  int rewritten = 0;
  for (const auto& row : rows->rows) {
    const std::int64_t id = row[0].Int();
    const std::int64_t user_id = row[1].Int();
    const bool per_user = row[2].Bool();
    const std::string type = Text(row[4]);
    const std::string raw = Text(row[5]);
    if (raw.empty()) continue;
    auto value = json::Parse(raw);
    if (!value.ok()) continue;
    auto key = Owner(s, per_user, user_id);
    bool changed = false;
    if (type == "keyval") {
      if (!value->is_object()) continue;
      auto r = ResealMembers(*value, key, s, [&](const std::string& member, const global::Error& err) {
        return global::Errorf("encrypt keyval setting id=%d key=%s: %w", id, member, err);
      });
      if (!r.ok()) return r.error();
      changed = *r;
    } else if (type == "string") {
      if (!value->is_string() || value->get_ref<const std::string&>().empty()) continue;
      auto plain = s.LegacyDecrypt(value->get_ref<const std::string&>());
      if (!plain.ok()) continue;
      auto sealed = key->Encrypt(*plain);
      if (!sealed.ok()) return global::Errorf("encrypt setting id=%d: %w", id, sealed.error());
      *value = *sealed;
      changed = true;
    }
    if (!changed) continue;
    auto n = h.Exec("UPDATE settings SET \"value\" = ? WHERE id = ?", {json::Dump(*value), id});
    if (!n.ok()) return global::Errorf("update setting id=%d: %w", id, n.error());
    ++rewritten;
  }
  if (rewritten > 0) migration::Log().Infof("re-encrypted %d encrypted setting(s)", rewritten);
  return {};
}

// JSON objects whose secret members are sealed one by one.
global::Error MigrateJSONMap(const db::DB& h, const Sealers& s, const std::string& table, const std::string& column,
                             const std::string& owner_column) {
  auto rows = h.Query("SELECT id, " + db::Quote(column) + " AS config, " + db::Quote(owner_column) + " FROM " +
                      db::Quote(table));
  if (!rows.ok()) return global::Errorf("scan %s: %w", table, rows.error());
  int rewritten = 0;
  for (const auto& row : rows->rows) {
    const std::int64_t id = row[0].Int();
    const std::string raw = Text(row[1]);
    if (raw.empty()) continue;
    auto value = json::Parse(raw);
    if (!value.ok() || !value->is_object()) continue;
    auto key = s.ForUser(static_cast<std::uint64_t>(row[2].Int()));
    auto r = ResealMembers(*value, key, s, [&](const std::string& member, const global::Error& err) {
      return global::Errorf("encrypt %s id=%d key=%s: %w", table, id, member, err);
    });
    if (!r.ok()) return r.error();
    if (!*r) continue;
    auto n = h.Exec("UPDATE " + db::Quote(table) + " SET " + db::Quote(column) + " = ? WHERE id = ?",
                    {json::Dump(*value), id});
    if (!n.ok()) return global::Errorf("update %s id=%d: %w", table, id, n.error());
    ++rewritten;
  }
  if (rewritten > 0) migration::Log().Infof("re-encrypted %d row(s) in %s", rewritten, table);
  return {};
}

}  // namespace

global::Error RemoveBgjobsSweepTask(const db::DB& h) {
  if (!Exists(h, "tasks")) return {};
  if (Exists(h, "task_logs")) {
    auto logs = h.Exec("DELETE FROM task_logs WHERE task_id = ?", {kBgjobsSweepTaskID});
    if (!logs.ok()) migration::Log().Errorf("failed to delete logs for %s: %v", kBgjobsSweepTaskID, logs.error());
  }
  auto n = h.Exec("DELETE FROM tasks WHERE id = ?", {kBgjobsSweepTaskID});
  if (!n.ok()) return n.error();
  if (*n > 0) migration::Log().Infof("removed obsolete scheduler task %q (%d row)", kBgjobsSweepTaskID, *n);
  return {};
}

global::Error RemoveDdnsAccountNameUniqueIdx(const db::DB& h) {
  if (!IndexExists(h, "idx_ddns_accounts_name")) return {};
  auto n = h.Exec("DROP INDEX idx_ddns_accounts_name");
  if (!n.ok()) return n.error();
  return {};
}

global::Error RemoveWelcomeContentSettings(const db::DB& h) {
  if (!Exists(h, "settings")) return {};
  static const std::vector<std::string> kKeys = {"brimel_dashboard.hideWelcomeHeader",
                                                 "brimel_dashboard.hideWelcomeMessage", "app.menu.welcomePage",
                                                 "app.menu.welcomePage.open"};
  auto n = h.Exec("DELETE FROM settings WHERE \"key\" IN (?)", {kKeys});
  if (!n.ok()) return n.error();
  if (*n > 0) migration::Log().Infof("removed obsolete welcome page settings (%d rows)", *n);
  return {};
}

Sealers DefaultSealers() {
  return {.ForUser = [](std::uint64_t id) { return enc::ForUser(id); },
          .ForSystem = [] { return enc::ForSystem(); },
          .LegacyDecrypt = [](std::string_view text) { return enc::LegacyDecrypt(text); }};
}

global::Error MigrateEncryptionV2(const db::DB& h, const Sealers& s) {
  struct Step {
    std::string table;
    std::function<global::Error()> run;
  };
  const std::vector<Step> steps = {
      {"external_api_keys", [&] { return MigrateFixedColumn(h, s, "external_api_keys", "secret_encrypted", "user_id", true); }},
      {"plugin_repo_dev_keys", [&] { return MigrateFixedColumn(h, s, "plugin_repo_dev_keys", "secret_encrypted", "", false); }},
      {"agentmem_projects", [&] { return MigrateFixedColumn(h, s, "agentmem_projects", "token_encrypted", "", false); }},
      {"settings", [&] { return MigrateSettings(h, s); }},
      {"datasrc_connections", [&] { return MigrateJSONMap(h, s, "datasrc_connections", "configuration", "user_id"); }},
      {"notification_services", [&] { return MigrateJSONMap(h, s, "notification_services", "config", "user_id"); }},
  };
  for (const auto& step : steps) {
    // Tables of subsystems that this installation never created hold nothing.
    if (!Exists(h, step.table)) continue;
    if (auto err = step.run()) return global::Errorf("%s: %w", step.table, err);
  }
  return {};
}

std::vector<db::DB> OpenSealedAppStores() {
  static constexpr std::string_view kMemoryApp = "brimel_agents_memory";
  std::vector<db::DB> out;
  const db::DB main = db::MainDB();
  if (!main) return out;
  // A probe: an installation without the store is left without it (no
  // directory, file or schema made for it).
  auto h = db::OpenExistingAppStore(kMemoryApp, "agents", "agents.db");
  if (!h.ok()) {
    migration::Log().Warnf("could not open the agents memory store: %v", h.error());
    return out;
  }
  if (!*h) return out;
  if (!Exists(**h, "memory_projects")) {
    (*h)->Close();
    return out;
  }
  out.push_back(**h);
  return out;
}

global::Error MigrateAppStoreEncryptionV2(const db::DB& h, const Sealers& s) {
  if (!Exists(h, "memory_projects")) return {};
  if (auto err = MigrateFixedColumn(h, s, "memory_projects", "token_encrypted", "", false))
    return global::Errorf("memory_projects: %w", err);
  return {};
}

global::Error MigrateEncryptionV2Everywhere(const db::DB& main, const Sealers& s) {
  if (auto err = MigrateEncryptionV2(main, s)) return err;
  global::Error first;
  for (const db::DB& h : OpenSealedAppStores()) {
    if (!first) first = MigrateAppStoreEncryptionV2(h, s);
    h.Close();
  }
  return first;
}

void WarnIfFreshKeyBricksData() {
  if (!enc::FreshSecretGenerated()) return;
  ReportFreshKeyFindings(ProbeFreshKeyCiphertextEverywhere(true));
}

FreshKeyFindings ProbeFreshKeyCiphertextEverywhere(bool fresh_secret) {
  FreshKeyFindings found = ProbeFreshKeyCiphertext(db::MainDB(), fresh_secret);
  if (!fresh_secret) return found;
  for (const db::DB& h : OpenSealedAppStores()) {
    FreshKeyFindings more = ProbeFreshKeyCiphertext(h, true);
    found.total += more.total;
    found.affected.insert(found.affected.end(), more.affected.begin(), more.affected.end());
    h.Close();
  }
  return found;
}

void WarnIfFreshKeyBricksData(const db::DB& h, bool fresh_secret) {
  ReportFreshKeyFindings(ProbeFreshKeyCiphertext(h, fresh_secret));
}

FreshKeyFindings ProbeFreshKeyCiphertext(const db::DB& h, bool fresh_secret) {
  FreshKeyFindings found;
  if (!fresh_secret) return found;
  struct Probe {
    const char* table;
    const char* column;
    const char* extra;  // appended condition, bound values only
  };
  static constexpr Probe kProbes[] = {
      {"external_api_keys", "secret_encrypted", ""},
      {"plugin_repo_dev_keys", "secret_encrypted", ""},
      {"agentmem_projects", "token_encrypted", ""},
      {"memory_projects", "token_encrypted", ""},
      {"datasrc_connections", "configuration", ""},
      {"notification_services", "config", ""},
      {"settings", "value", " AND encrypted = ?"},
      {"users", "totp_secret", ""},
  };
  std::vector<std::string>& affected = found.affected;
  std::int64_t& total = found.total;
  for (const auto& p : kProbes) {
    if (!Exists(h, p.table)) continue;
    db::Args args = {""};
    if (*p.extra != '\0') args.emplace_back(true);
    auto rows = h.Query("SELECT COUNT(*) FROM " + db::Quote(p.table) + " WHERE " + db::Quote(p.column) + " <> ?" +
                            p.extra,
                        args);
    if (!rows.ok()) {
      migration::SecurityLog().Warnf("could not probe %s.%s for existing ciphertext: %v", p.table, p.column,
                                     rows.error());
      continue;
    }
    const std::int64_t n = rows->empty() ? 0 : rows->rows[0][0].Int();
    if (n <= 0) continue;
    affected.push_back(global::Sprintf("%s (%d row(s))", p.table, n));
    total += n;
  }
  return found;
}

namespace {

// Standard Base64 of a 12-byte nonce and a 16-byte tag at least.
bool LooksSealed(std::string_view s) {
  if (s.size() < 40 || s.size() % 4 != 0) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=') return false;
  }
  return true;
}

bool Opens(const Sealers& keys, const enc::EncryptorPtr& key, std::string_view text) {
  return key->Decrypt(text).ok() || keys.LegacyDecrypt(text).ok();
}

}  // namespace

global::Result<SealedTrial> TrySealedValues(const db::DB& h, const Sealers& keys) {
  struct Column {
    const char* table;
    const char* sql;
    // Row -> owner key and sealed text.
    std::function<std::pair<enc::EncryptorPtr, std::string>(const std::vector<db::Value>&)> value;
  };
  const std::vector<Column> columns = {
      {"users", "SELECT id, totp_secret FROM users WHERE totp_secret <> ''",
       [&](const std::vector<db::Value>& r) { return std::pair{keys.ForUser(static_cast<std::uint64_t>(r[0].Int())), Text(r[1])}; }},
      {"settings",
       "SELECT user_id, is_user_specific, \"value\" FROM settings WHERE encrypted = ? AND \"type\" = 'string'",
       [&](const std::vector<db::Value>& r) {
         std::string text;
         if (auto v = json::Parse(Text(r[2])); v.ok() && v->is_string()) text = v->get<std::string>();
         return std::pair{Owner(keys, r[1].Bool(), r[0].Int()), text};
       }},
      {"external_api_keys", "SELECT user_id, secret_encrypted FROM external_api_keys WHERE secret_encrypted <> ''",
       [&](const std::vector<db::Value>& r) { return std::pair{keys.ForUser(static_cast<std::uint64_t>(r[0].Int())), Text(r[1])}; }},
  };
  SealedTrial trial;
  for (const auto& c : columns) {
    if (!Exists(h, c.table)) continue;
    const std::string sql = c.sql;
    auto rows = sql.find('?') != std::string::npos ? h.Query(sql, {true}) : h.Query(sql);
    if (!rows.ok()) return global::Errorf("read %s: %w", c.table, rows.error());
    std::int64_t sealed = 0;
    for (const auto& row : rows->rows) {
      auto [key, text] = c.value(row);
      if (!LooksSealed(text)) continue;
      ++sealed;
      if (Opens(keys, key, text)) ++trial.opened;
    }
    if (sealed == 0) continue;
    trial.sealed += sealed;
    trial.tried.push_back(global::Sprintf("%s (%d)", c.table, sealed));
  }
  return trial;
}

void ReportFreshKeyFindings(const FreshKeyFindings& findings) {
  if (findings.total <= 0) return;
  const std::string rule(56, '=');
  // One warning block: its sentences carry the security tag; the frame and
  // the continuation line are written bare through the process logger, so
  // the block reads as one box.
  logging::Warnf("%s", rule);
  migration::SecurityLog().Warnf("NEW encryption secret generated, but existing encrypted data was found.");
  migration::SecurityLog().Warnf("%d encrypted row(s) across: %v", findings.total, findings.affected);
  migration::SecurityLog().Warnf("These rows were encrypted with a PREVIOUS secret and CANNOT be decrypted now.");
  migration::SecurityLog().Warnf("Affected features may fail to load (git tokens, API keys, connections, settings).");
  migration::SecurityLog().Warnf("To recover, EITHER:");
  migration::SecurityLog().Warnf("  - restore the original secret to the OS credential store");
  logging::Warnf("             (service %q, key %q), or", std::string(enc::kCredentialService),
                 std::string(enc::kCredentialAccount));
  migration::SecurityLog().Warnf("  - pass it via --encryption-secret, or");
  migration::SecurityLog().Warnf("  - re-enter the affected credentials in the UI.");
  logging::Warnf("%s", rule);
}

}  // namespace scripts
