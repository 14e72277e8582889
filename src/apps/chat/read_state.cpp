#include "apps/chat/read_state.hpp"

#include <vector>

#include "apps/chat/internal/log.hpp"
#include "apps/chat/message_kinds.hpp"
#include "db/like.hpp"
#include "apps/chat/records.hpp"

namespace chat {
namespace {

using internal::Log;

db::Value CountedKinds() {
  std::vector<std::string> kinds;
  for (std::string_view k : NotifyableKinds()) kinds.emplace_back(k);
  return db::Value(kinds);
}

// The counted messages the pubkey may see, as a condition on chat_messages
// aliased "m" with its three arguments.
constexpr const char* kCounted =
    "m.server_id = ? AND m.deleted_at IS NULL AND m.kind IN (?) AND (m.audience_pubkey IS NULL OR "
    "m.audience_pubkey = '' OR m.audience_pubkey = ?)";

// A LIKE pattern matching a quoted JSON string inside a stored list.
std::string QuotedInList(std::string_view s) {
  return "%\"" + db::EscapeLike(s) + "\"%";
}

std::map<std::string, std::int64_t> CountAboveMarker(const db::DB& h, std::uint64_t user_id,
                                                     const std::string& server, const std::string& pubkey,
                                                     bool mentions) {
  std::string sql =
      std::string("SELECT m.channel_id, COUNT(*) FROM chat_messages m LEFT JOIN chat_channel_reads r ON "
                  "r.user_id = ? AND r.channel_id = m.channel_id AND r.server_id = m.server_id WHERE ") +
      kCounted + " AND COALESCE(m.host_seq, m.seq) > COALESCE(r.last_read_pos, 0)";
  db::Args args{user_id, server, CountedKinds(), pubkey};
  if (mentions) {
    const std::string like = "m.mention_pubkeys LIKE ?" + std::string(db::kLikeEscape);
    sql += " AND (" + like + " OR " + like + ")";
    args.push_back(QuotedInList(pubkey));
    args.push_back(QuotedInList("@everyone"));
  }
  sql += " GROUP BY m.channel_id";
  std::map<std::string, std::int64_t> out;
  auto rows = h.Query(sql, args);
  if (!rows.ok()) {
    Log().Errorf("count %s of %s: %v", mentions ? "mentions" : "unread", server, rows.error());
    return out;
  }
  for (const auto& r : rows->rows) out[r[0].Text()] = r[1].Int();
  return out;
}

}  // namespace

std::int64_t ChannelMaxPos(const db::DB& h, const std::string& server, const std::string& channel,
                           const std::string& pubkey) {
  auto rows = h.Query(std::string("SELECT MAX(COALESCE(m.host_seq, m.seq)) FROM chat_messages m WHERE ") + kCounted +
                          " AND m.channel_id = ?",
                      {server, CountedKinds(), pubkey, channel});
  if (!rows.ok() || rows->empty() || rows->rows[0][0].IsNull()) return 0;
  return rows->rows[0][0].Int();
}

ReadMove AckChannelReadCore(const db::DB& h, std::uint64_t user_id, const std::string& server,
                            const std::string& channel, const std::string& pubkey) {
  const std::int64_t target = ChannelMaxPos(h, server, channel, pubkey);
  const global::Time now = global::Time::Now().UTC();
  auto row = h.First<ChatChannelRead>("user_id = ? AND channel_id = ?", {user_id, channel});
  if (!row.ok()) {
    if (!row.error().Is(global::errs::kNotFound)) return {};
    ChatChannelRead fresh{.UserID = user_id, .ChannelID = channel, .ServerID = server, .LastReadPos = target,
                          .UpdatedAt = now};
    if (auto err = h.Insert(fresh)) {
      // Another move made the row first; take the forward step on it.
      row = h.First<ChatChannelRead>("user_id = ? AND channel_id = ?", {user_id, channel});
      if (!row.ok()) return {};
    } else {
      return {0, target};
    }
  }
  if (row->LastReadPos >= target) return {row->LastReadPos, row->LastReadPos};
  auto n = h.Exec("UPDATE chat_channel_reads SET last_read_pos = ?, server_id = ?, updated_at = ? WHERE id = ? AND "
                  "last_read_pos < ?",
                  {target, server, now, row->ID, target});
  if (!n.ok()) {
    Log().Errorf("read marker %s for user %d: %v", channel, user_id, n.error());
    return {row->LastReadPos, row->LastReadPos};
  }
  if (*n == 0) {
    // An overlapping move went further; its position stands.
    auto back = h.First<ChatChannelRead>("id = ?", {row->ID});
    const std::int64_t pos = back.ok() ? back->LastReadPos : row->LastReadPos;
    return {pos, pos};
  }
  return {row->LastReadPos, target};
}

std::map<std::string, std::int64_t> UnreadByChannel(const db::DB& h, std::uint64_t user_id,
                                                    const std::string& server, const std::string& pubkey) {
  return CountAboveMarker(h, user_id, server, pubkey, false);
}

std::map<std::string, std::int64_t> MentionsByChannel(const db::DB& h, std::uint64_t user_id,
                                                      const std::string& server, const std::string& pubkey) {
  return CountAboveMarker(h, user_id, server, pubkey, true);
}

global::Result<std::int64_t> PurgeServerReadsForPubkey(const db::DB& h, const std::string& server,
                                                       const std::string& pubkey) {
  return h.Exec(
      "DELETE FROM chat_channel_reads WHERE server_id = ? AND user_id IN (SELECT user_id FROM chat_identities WHERE "
      "public_key = ?)",
      {server, pubkey});
}

std::string MemberHandleFor(const db::DB& h, const std::string& server, const std::string& pubkey) {
  if (auto m = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
      m.ok() && !m->Handle.empty()) {
    return m->Handle;
  }
  if (auto i = h.First<ChatIdentity>("public_key = ?", {pubkey}); i.ok()) return i->Handle;
  return "";
}

}  // namespace chat
