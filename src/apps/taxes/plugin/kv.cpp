#include "apps/taxes/plugin/kv.hpp"

namespace taxes {

void PluginKV::Describe(rec::Record<PluginKV>& r) {
  r.Name("taxes.PluginKV").Table("taxes_plugin_kv");
  r.Field("ID", &PluginKV::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &PluginKV::UserID).Json("userId").NotNull().UniqueIndex("idx_plugin_kv_key");
  r.Field("PluginID", &PluginKV::PluginID).Json("pluginId").NotNull().UniqueIndex("idx_plugin_kv_key");
  r.Field("Namespace", &PluginKV::Namespace).Json("namespace").NotNull().UniqueIndex("idx_plugin_kv_key");
  r.Field("Key", &PluginKV::Key).Json("key").NotNull().UniqueIndex("idx_plugin_kv_key");
  // Plugin values are bytes: a binary column keeps them unchanged.
  r.Field("Value", &PluginKV::Value).Json("value").Type("bytea");
  r.Field("Created", &PluginKV::Created).Json("created");
  r.Field("Updated", &PluginKV::Updated).Json("updated");
}

global::Result<std::uint64_t> KVPut(const db::DB& h, const KVAddress& at, std::string_view value) {
  const global::Time now = global::Time::Now();
  // One statement: the unique index decides between a new row and the
  // existing one, so two writers of one key never make two rows.
  auto rows = h.Query(
      "INSERT INTO taxes_plugin_kv (user_id, plugin_id, namespace, \"key\", value, created, updated) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT (user_id, plugin_id, namespace, \"key\") DO UPDATE SET value = excluded.value, "
      "updated = excluded.updated RETURNING id",
      {at.user_id, at.plugin_id, at.ns, at.key, db::Value::Blob(std::string(value)), now, now});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return global::Errorf("kv write returned no row");
  return static_cast<std::uint64_t>(rows->rows[0][0].Int());
}

global::Result<std::optional<std::string>> KVGet(const db::DB& h, const KVAddress& at) {
  auto rows = h.Query(
      "SELECT value FROM taxes_plugin_kv WHERE user_id = ? AND plugin_id = ? AND namespace = ? AND \"key\" = ?",
      {at.user_id, at.plugin_id, at.ns, at.key});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows->rows[0][0].Text());
}

global::Error KVDelete(const db::DB& h, const KVAddress& at) {
  auto n = h.Exec("DELETE FROM taxes_plugin_kv WHERE user_id = ? AND plugin_id = ? AND namespace = ? AND \"key\" = ?",
                  {at.user_id, at.plugin_id, at.ns, at.key});
  return n.ok() ? global::Error{} : n.error();
}

global::Result<std::vector<std::string>> KVList(const db::DB& h, const KVAddress& at) {
  std::string sql = "SELECT \"key\" FROM taxes_plugin_kv WHERE user_id = ? AND plugin_id = ? AND namespace = ?";
  db::Args args{at.user_id, at.plugin_id, at.ns};
  if (!at.key.empty()) {
    sql += " AND \"key\" LIKE ?";
    args.emplace_back(at.key + "%");
  }
  auto rows = h.Query(sql, args);
  if (!rows.ok()) return rows.error();
  std::vector<std::string> keys;
  keys.reserve(rows->rows.size());
  for (const auto& row : rows->rows) keys.push_back(row[0].Text());
  return keys;
}

}  // namespace taxes
