// The friend request id, the errors of an answer and the servers two
// identities share.
#include "apps/chat/friends/friends.hpp"

namespace chat {

const global::Error kFriendRequestNotPending = global::Error::New("friend request is no longer pending");
const global::Error kFriendRequestNotRecipient = global::Error::New("only the recipient can respond");

std::string FriendRequestID(const std::string& server, const std::string& initiator, const std::string& recipient) {
  return "fr_" + server + "_" + initiator + "_" + recipient;
}

std::vector<std::string> SharedServerIDs(const db::DB& h, const std::string& a, const std::string& b,
                                         SharedScope scope) {
  std::string sql =
      "SELECT a.server_id FROM chat_members a JOIN chat_members b ON b.server_id = a.server_id "
      "LEFT JOIN chat_servers s ON s.id = a.server_id WHERE a.pubkey = ? AND b.pubkey = ? AND a.removed_at IS NULL "
      "AND b.removed_at IS NULL";
  if (scope == SharedScope::kHosted) sql += " AND s.id IS NOT NULL AND (s.host_url IS NULL OR s.host_url = '')";
  if (scope == SharedScope::kJoined) sql += " AND s.id IS NOT NULL AND s.host_url IS NOT NULL AND s.host_url <> ''";
  sql += " ORDER BY a.server_id";
  std::vector<std::string> out;
  auto r = h.Query(sql, {a, b});
  if (!r.ok()) return out;
  for (const auto& row : r->rows) out.push_back(row[0].Text());
  return out;
}

}  // namespace chat
