// The read and typing signals between instances: their fan-out to the
// server's other members (local browsers, relay peers or the host), the
// frames of registered connections handed to the channels room, and the
// frames from a joined server's host for the client's local user.
#include <string>
#include <vector>

#include "apps/chat/channels/room.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/read_state.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

// The local live members of the server but the one owning `pubkey`.
std::vector<std::uint64_t> OtherLocalMembers(const db::DB& h, const std::string& server, const std::string& pubkey) {
  std::vector<std::uint64_t> users = internal::HostMemberUserIDs(h, server);
  if (auto owner = h.First<ChatIdentity>("public_key = ?", {pubkey}); owner.ok()) {
    std::erase(users, owner->UserID);
  }
  return users;
}

}  // namespace

void ChatApp::AnnounceToMembers(const std::string& server, const std::string& pubkey, const char* event,
                                const json::Value& data, const json::Value& frame, bool from_peer) {
  if (auto users = OtherLocalMembers(store_, server, pubkey); !users.empty()) {
    (void)ws::UserMsg{.UserIDs = std::move(users), .Event = event, .Data = data}.Send();
  }
  auto row = store_.First<ChatServer>("id = ?", {server});
  if (!row.ok()) return;
  if (row->HostURL.empty()) {
    const std::string text = json::Dump(frame);
    for (const PresenceRegistry::PeerPtr& peer : presence_.ServerPeers(server)) {
      if (!peer || peer->pubkey == pubkey || !peer->HasConns()) continue;
      (void)peer->WriteAll(text);
    }
    return;
  }
  // A joined server: the host passes it on; what reached us from the host
  // goes no further.
  if (from_peer || !relays_) return;
  if (auto owner = store_.First<ChatIdentity>("public_key = ?", {pubkey}); owner.ok()) {
    (void)relays_->SendToHostForUser(server, owner->UserID, frame);
  }
}

void ChatApp::HandlePeerPresenceSignal(externalapi::WSConnection& conn, const json::Value& f, bool typing) {
  const std::string server = RelayServerID(conn, f);
  const std::string channel = frame::Str(f, "channelId");
  const std::string pubkey = RelayPubkey(conn);
  if (server.empty() || channel.empty() || pubkey.empty()) return;
  // The name and key are the connection's, never the frame's.
  const std::string handle = MemberHandleFor(store_, server, pubkey);
  auto known = store_.Count<ChatChannel>("id = ? AND server_id = ?", {channel, server});
  if (!known.ok() || *known == 0 || !PubkeyHasPerm(store_, pubkey, server, channel, perm::kViewChannel)) return;
  if (typing) return channels_->BroadcastTyping(server, channel, pubkey, handle, false);
  channels_->BroadcastReadUpdate(server, channel, pubkey, handle, frame::IntTrunc(f, "pos"), false);
}

void ChatApp::HandleHostPresenceSignal(const RelayClient& c, const json::Value& f, bool typing) {
  const RelayClientParams& p = c.Params();
  const std::string channel = frame::Str(f, "channelId");
  if (channel.empty()) return;
  json::Value data{{"serverId", p.server_id}, {"channelId", channel}, {"memberPubkey", frame::Str(f, "pubkey")},
                   {"handle", frame::Str(f, "handle")}};
  if (!typing) data["pos"] = frame::IntTrunc(f, "pos");
  (void)ws::UserMsg{.UserIDs = {p.user_id}, .Event = typing ? "chat-typing" : "chat-read-update", .Data = data}.Send();
}

}  // namespace chat
