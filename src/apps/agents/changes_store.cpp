// The agents store's side of change tracking: change rows and the
// content-addressed snapshots they name.

#include <string>
#include <vector>

#include "apps/agents/store.hpp"
#include "db/dialect.hpp"

namespace agents {

global::Error Store::RecordChange(const context::Context& c, AgentFileChange& row) const {
  return db_.WithContext(c).Insert(row);
}

global::Error Store::PutBlob(const context::Context& c, const std::string& hash, const std::string& data) const {
  // Contents go in as binary values: PostgreSQL's text refuses zero bytes.
  static const std::string sql = db::UpsertSQL("agent_change_blobs", {"hash", "size", "data"}, {"hash"}, {});
  auto n = db_.WithContext(c).Exec(sql, {hash, static_cast<std::int64_t>(data.size()), db::Value::Blob(data)});
  return n.ok() ? global::Error{} : n.error();
}

global::Error Store::PutBlobs(const context::Context& c,
                              const std::vector<std::pair<std::string, std::string>>& blobs) const {
  if (blobs.empty()) return {};
  const std::string sql = db::UpsertSQL("agent_change_blobs", {"hash", "size", "data"}, {"hash"}, {});
  return db_.WithContext(c).Transaction([&](const db::DB& tx) -> global::Error {
    for (const auto& [hash, data] : blobs) {
      auto n = tx.Exec(sql, {hash, static_cast<std::int64_t>(data.size()), db::Value::Blob(data)});
      if (!n.ok()) return n.error();
    }
    return {};
  });
}

global::Result<std::optional<std::string>> Store::GetBlob(const context::Context& c, const std::string& hash) const {
  auto rows = db_.WithContext(c).Query("SELECT data FROM agent_change_blobs WHERE hash = ?", {hash});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<std::string>{};
  return std::optional<std::string>{rows->rows[0][0].Text()};
}

global::Result<AgentFileChange> Store::GetChange(const context::Context& c, const std::string& session,
                                                 std::int64_t id) const {
  return db_.WithContext(c).First<AgentFileChange>("id = ? AND session_id = ?", {id, session});
}

global::Result<std::vector<AgentFileChange>> Store::ChangesAfter(const context::Context& c,
                                                                 const std::string& session,
                                                                 std::int64_t seq) const {
  return db_.WithContext(c).Find<AgentFileChange>("session_id = ? AND seq > ? AND reverted = ?",
                                                  {session, seq, false}, {.order = "seq ASC, id ASC"});
}

global::Error Store::MarkReverted(const context::Context& c, const std::string& session,
                                  const std::vector<std::int64_t>& ids) const {
  if (ids.empty()) return {};
  auto n = db_.WithContext(c).Exec("UPDATE agent_file_changes SET reverted = ? WHERE session_id = ? AND id IN (?)",
                                   {true, session, ids});
  return n.ok() ? global::Error{} : n.error();
}

}  // namespace agents
