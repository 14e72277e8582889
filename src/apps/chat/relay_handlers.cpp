// The host's side of a member's relay connection in the app: its
// registration for the servers it is a member of, with what follows a
// registration (the kept copies and requests, the call states, the roster,
// the presence updates and the requests for newer copies of the member's
// avatar and emojis), its end, and the presence updates to a server's
// members.
#include "apps/chat/chat.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/dmroute/room.hpp"
#include "apps/chat/friends/room.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/moderation/bans.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "externalapi/types.hpp"
#include "ws/ws.hpp"

namespace chat {

void ChatApp::RegisterRelayPeer(externalapi::WSConnection& conn, const json::Value& f) {
  const std::string pubkey = frame::Str(f, "pubkey");
  const std::string handle = frame::Str(f, "handle");
  const std::string account = frame::Str(f, "accountName");
  const std::vector<std::string> servers = RequestedRelayServers(f);
  if (!RelayKeyIdentityEnforced(store_, conn.APIKey, pubkey)) {
    (void)frame::WriteRelayMessage(&conn, frame::Error("identity_mismatch"));
    return;
  }
  if (pubkey.empty() || servers.empty() || !IsCanonicalEd25519Pubkey(pubkey)) return;

  std::vector<ChatMember> accepted;
  json::Value rejected = json::Value::array();
  std::string first_refusal;
  for (const std::string& id : servers) {
    auto m = store_.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {id, pubkey});
    if (m.ok()) {
      accepted.push_back(std::move(*m));
      continue;
    }
    if (!m.error().Is(global::errs::kNotFound)) continue;
    auto banned = moderation::IsBanned(store_, id, pubkey);
    if (!banned.ok()) continue;
    const char* code = *banned ? "banned" : "not_a_member";
    rejected.push_back({{"serverId", id}, {"error", code}});
    if (first_refusal.empty()) first_refusal = code;
  }
  if (accepted.empty()) {
    if (!first_refusal.empty()) (void)frame::WriteRelayMessage(&conn, frame::Error(first_refusal));
    return;
  }
  RelayConn shared = SharedRelayConn(conn);
  if (!shared) return;
  MarkRelayRegistered(conn, pubkey, handle);
  const std::string x25519 = frame::Str(f, "x25519Pubkey");
  const std::string avatar_hash = frame::Str(f, "avatarHash");
  const std::string emoji_hash = frame::Str(f, "emojiPackHash");
  bool handle_changed = false;
  json::Value ids = json::Value::array();
  for (const ChatMember& m : accepted) {
    conn.BindServer(m.ServerID);
    ids.push_back(m.ServerID);
    if (!handle.empty() && handle != m.Handle &&
        store_.Exec("UPDATE chat_members SET handle = ? WHERE id = ?", {handle, m.ID}).ok()) {
      handle_changed = true;
    }
    if (!account.empty() && account != m.AccountName) {
      (void)store_.Exec("UPDATE chat_members SET account_name = ? WHERE id = ?", {account, m.ID});
    }
    if (m.X25519Pubkey.empty() && !x25519.empty() && IsCanonicalX25519Pubkey(x25519)) {
      (void)store_.Exec("UPDATE chat_members SET x25519_pubkey = ? WHERE id = ?", {x25519, m.ID});
    }
    presence_.AddPeer(std::make_shared<RelayPeer>(m.ServerID, pubkey, handle, avatar_hash, emoji_hash,
                                                  std::vector<RelayConn>{shared}));
  }
  json::Value reply{{"type", "registered"}, {"serverId", accepted.front().ServerID}, {"servers", ids}};
  if (!rejected.empty()) reply["rejected"] = rejected;
  (void)frame::WriteRelayMessage(&conn, json::Dump(reply));
  // What the identity missed while it was away follows the reply.
  InBackground([this, shared] { DeliverPendingBlobs(shared); });
  InBackground([this, shared] { dm_->DeliverPendingDMRequests(shared); });
  InBackground([this, shared] { friends_->DeliverPendingFriendRequests(shared); });
  // DMs of this instance's users that waited for the identity (or for its
  // X25519 key, which came with the registration) go now.
  dmroute_->ScheduleDMOutboxFlushFor(pubkey);

  bool avatar_asked = false, emoji_asked = false;
  for (const ChatMember& m : accepted) {
    SendCallStatesOnRegister(conn, m.ServerID, pubkey);
    BroadcastPresenceUpdate(m.ServerID, pubkey, true);
    if (SendMemberRoster(&conn, m.ServerID)) {
      relay_dirty_.Mark(m.ServerID, kDirtyRoster);
    } else {
      relay_dirty_.Clear(m.ServerID, kDirtyRoster);
    }
    if (avatar_asked && emoji_asked) continue;
    std::string stored_avatar, stored_emoji;
    if (auto p = store_.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {m.ServerID, pubkey}); p.ok()) {
      stored_avatar = p->IdentityAvatarHash;
      stored_emoji = p->EmojiPackHash;
    }
    if (!avatar_asked && f.contains("avatarHash") && f["avatarHash"].is_string() && avatar_hash != stored_avatar) {
      (void)frame::WriteRelayMessage(&conn, R"({"type":"avatar_sync_request"})");
      avatar_asked = true;
    }
    if (!emoji_asked && f.contains("emojiPackHash") && f["emojiPackHash"].is_string() &&
        emoji_hash != stored_emoji) {
      (void)frame::WriteRelayMessage(&conn, R"({"type":"emoji_sync_request"})");
      emoji_asked = true;
    }
  }
  if (handle_changed) {
    for (const ChatMember& m : accepted) InBackground([this, s = m.ServerID] { BroadcastProfileChanged(s); });
  }
}

void ChatApp::RelayDisconnect(externalapi::WSConnection& conn) {
  const std::string pubkey = RelayPubkey(conn);
  if (pubkey.empty()) return;
  for (const std::string& server : conn.BoundServers()) {
    if (!presence_.RemovePeerConn(server, pubkey, &conn)) continue;
    // A member still connected another way keeps its seats.
    if (!presence_.GetPeer(server, pubkey)) calls_->Core().ParticipantDisconnected(server, pubkey);
    BroadcastPresenceUpdate(server, pubkey, false);
  }
}

std::vector<std::string> ChatApp::MemberServerIDs(const std::string& pubkey, const std::string& server) const {
  std::vector<std::string> out;
  if (auto r = store_.Query("SELECT DISTINCT server_id FROM chat_members WHERE pubkey = ? AND removed_at IS NULL "
                            "ORDER BY server_id",
                            {pubkey});
      r.ok()) {
    for (const auto& row : r->rows) out.push_back(row[0].Text());
  }
  if (!server.empty() && std::find(out.begin(), out.end(), server) == out.end()) out.push_back(server);
  return out;
}

void ChatApp::BroadcastPresenceUpdate(const std::string& server, const std::string& pubkey, bool online) {
  if (online) {
    for (const std::string& s : MemberServerIDs(pubkey, server)) BroadcastPresenceUpdateToServer(s, pubkey, true);
    return;
  }
  if (presence_.FindPeer(pubkey)) {
    auto live = store_.Count<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
    if (live.ok() && *live == 0) BroadcastPresenceUpdateToServer(server, pubkey, false);
    return;
  }
  for (const std::string& s : MemberServerIDs(pubkey, server)) BroadcastPresenceUpdateToServer(s, pubkey, false);
}

void ChatApp::BroadcastPresenceUpdateToServer(const std::string& server, const std::string& pubkey, bool online) {
  std::string handle, x25519;
  if (auto m = store_.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
      m.ok()) {
    handle = m->Handle;
    x25519 = m->X25519Pubkey;
  }
  if (handle.empty()) {
    if (auto id = store_.First<ChatIdentity>("public_key = ?", {pubkey}); id.ok()) handle = id->Handle;
  }
  const std::string text = json::Dump(
      {{"type", "presence_update"},
       {"serverId", server},
       {"peer", {{"pubkey", pubkey}, {"handle", handle}, {"online", online}, {"x25519", x25519}}}});
  {
    std::lock_guard order(presence_order_.For(server));
    for (const auto& p : presence_.ServerPeers(server)) {
      if (p->pubkey == pubkey) continue;
      // Queued under the order lock, written on each connection's lane.
      for (const RelayConn& c : p->SnapshotConns()) (void)QueueRelayWrite(c, text);
    }
  }
  const auto users = internal::HostMemberUserIDs(store_, server);
  if (!users.empty()) {
    (void)ws::UserMsg{.UserIDs = users,
                      .Event = "chat-presence-update",
                      .Data = {{"serverId", server}, {"peer", {{"pubkey", pubkey}, {"handle", handle}, {"online", online}}}}}
        .Send();
  }
}

}  // namespace chat
