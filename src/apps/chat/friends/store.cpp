#include "apps/chat/friends/store.hpp"

#include "apps/chat/dm/records.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/records.hpp"
#include "global/time.hpp"

namespace chat {

void BackfillFriendReqDefaults(const db::DB& h) {
  if (auto n = h.Exec("UPDATE chat_identities SET friend_req_enabled = ? WHERE friend_req_enabled IS NULL", {true});
      !n.ok()) {
    internal::Log().Errorf("backfillFriendReqDefaults: normalize identities: %v", n.error());
  }
  if (auto n = h.Exec("UPDATE chat_members SET friend_req_default = COALESCE((SELECT i.friend_req_enabled FROM "
                      "chat_identities i WHERE i.public_key = chat_members.pubkey), ?) "
                      "WHERE pubkey IN (SELECT public_key FROM chat_identities)",
                      {true});
      !n.ok()) {
    internal::Log().Errorf("backfillFriendReqDefaults: seed member defaults: %v", n.error());
  }
}


namespace friends {
namespace {

// A server id whose row names another instance as its host.
bool RemoteServer(const db::DB& h, const std::string& server) {
  if (server.empty()) return false;
  auto row = h.First<ChatServer>("id = ?", {server});
  return row.ok() && !row->HostURL.empty();
}

}  // namespace

bool LocalFriendRowBetween(const db::DB& h, const std::string& a, const std::string& b) {
  auto rows = h.Find<ChatFriendship>("(a_pubkey = ? AND b_pubkey = ?) OR (a_pubkey = ? AND b_pubkey = ?)",
                                     {a, b, b, a});
  if (!rows.ok()) return false;
  for (const ChatFriendship& f : *rows) {
    if (!RemoteServer(h, f.ServerID)) return true;
  }
  return false;
}

void StoreContactAnchor(const db::DB& h, const std::string& peer, const std::string& origin, const std::string& handle,
                        bool set_empty) {
  const global::Time now = global::Time::Now().UTC();
  if (auto n = h.Count<ChatContactAnchor>("peer_pubkey = ?", {peer}); n.ok() && *n == 0) {
    ChatContactAnchor row{.PeerPubkey = peer, .Origin = origin, .Handle = handle, .CreatedAt = now, .UpdatedAt = now};
    (void)h.Insert(row);
  }
  (void)h.Exec("UPDATE chat_contact_anchors SET updated_at = ? WHERE peer_pubkey = ?", {now, peer});
  if (set_empty || !handle.empty()) {
    (void)h.Exec("UPDATE chat_contact_anchors SET handle = ? WHERE peer_pubkey = ?", {handle, peer});
  }
  if (set_empty || !origin.empty()) {
    (void)h.Exec("UPDATE chat_contact_anchors SET origin = ? WHERE peer_pubkey = ?", {origin, peer});
  }
}

}  // namespace friends
}  // namespace chat
