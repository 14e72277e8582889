// The tools' key-value rows: reads by user and key, and the upsert that
// also holds a user to the key cap in the same statement.

#include "apps/agents/agent_kv.hpp"

#include "apps/agents/store.hpp"
#include "global/time.hpp"

namespace agents {

global::Result<std::optional<std::string>> KVGet(const db::DB& h, std::uint64_t user, std::string_view key) {
  auto rows = h.Query("SELECT value FROM agent_kv WHERE user_id = ? AND key = ?", {user, std::string(key)});
  if (!rows.ok()) return rows.error();
  if (rows->rows.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{rows->rows[0][0].String()};
}

global::Error KVSet(const db::DB& h, std::uint64_t user, std::string_view key, std::string_view value) {
  if (key.size() > kKVMaxKey) return global::Errorf("%w: key longer than %d bytes", ErrInvalidInput, kKVMaxKey);
  if (value.size() > kKVMaxValue)
    return global::Errorf("%w: value longer than %d bytes", ErrInvalidInput, kKVMaxValue);
  const std::string k(key);
  // A new key passes only while the user holds fewer than the cap; an
  // existing key is always replaced.
  auto n = h.Exec(
      "INSERT INTO agent_kv (user_id, key, value, updated_at) SELECT ?, ?, ?, ? "
      "WHERE EXISTS (SELECT 1 FROM agent_kv WHERE user_id = ? AND key = ?) "
      "OR (SELECT COUNT(*) FROM agent_kv WHERE user_id = ?) < ? "
      "ON CONFLICT (user_id, key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
      {user, k, std::string(value), global::Time::Now().UnixMilli(), user, k, user, kKVMaxKeysPerUser});
  if (!n.ok()) return n.error();
  if (*n == 0) return global::Errorf("%w: at most %d keys per user", ErrInvalidInput, kKVMaxKeysPerUser);
  return {};
}

global::Result<std::int64_t> KVDeleteUser(const db::DB& h, std::uint64_t user) {
  return h.Exec("DELETE FROM agent_kv WHERE user_id = ?", {user});
}

}  // namespace agents
