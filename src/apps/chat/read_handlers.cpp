// Read receipts and typing signals: the routes, their announcements to the
// server's other members (local browsers, relay peers or the host) and the
// frames that carry them between instances.
#include "apps/chat/channels.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/member_api.hpp"
#include "apps/chat/moderation/timeouts.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/read_state.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

using internal::Log;

// Bounds what one bulk request may name.
constexpr std::size_t kMaxBulkReadChannels = 500;

// The local live members of the server but the one owning `pubkey`.
std::vector<std::uint64_t> OtherLocalMembers(const db::DB& h, const std::string& server, const std::string& pubkey) {
  std::vector<std::uint64_t> users = internal::HostMemberUserIDs(h, server);
  if (auto owner = h.First<ChatIdentity>("public_key = ?", {pubkey}); owner.ok()) {
    std::erase(users, owner->UserID);
  }
  return users;
}

// The view right in a channel that exists on the server (the resolver would
// answer a missing channel with the server-wide bits).
bool MayViewChannel(const db::DB& h, std::uint64_t uid, const std::string& server, const std::string& channel) {
  auto n = h.Count<ChatChannel>("id = ? AND server_id = ?", {channel, server});
  return n.ok() && *n > 0 && (UserPermissionBits(h, uid, server, channel) & perm::kViewChannel) != 0;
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

void ChatApp::BroadcastReadUpdate(const std::string& server, const std::string& channel, const std::string& pubkey,
                                  const std::string& handle, std::int64_t pos, bool from_peer) {
  AnnounceToMembers(server, pubkey, "chat-read-update",
                    json::Value{{"serverId", server}, {"channelId", channel}, {"memberPubkey", pubkey},
                                {"handle", handle}, {"pos", pos}},
                    json::Value{{"type", "read_update"}, {"serverId", server}, {"channelId", channel},
                                {"pubkey", pubkey}, {"handle", handle}, {"pos", pos}},
                    from_peer);
}

void ChatApp::BroadcastTyping(const std::string& server, const std::string& channel, const std::string& pubkey,
                              const std::string& handle, bool from_peer) {
  AnnounceToMembers(server, pubkey, "chat-typing",
                    json::Value{{"serverId", server}, {"channelId", channel}, {"memberPubkey", pubkey},
                                {"handle", handle}},
                    json::Value{{"type", "typing"}, {"serverId", server}, {"channelId", channel},
                                {"pubkey", pubkey}, {"handle", handle}},
                    from_peer);
}

std::int64_t ChatApp::AckChannelReadAndFanout(const db::DB& h, std::uint64_t user_id, const std::string& server,
                                              const std::string& channel) {
  const std::string pubkey = IdentityPubkeyFor(h, user_id);
  const ReadMove m = AckChannelReadCore(h, user_id, server, channel, pubkey);
  if (m.Moved() && !pubkey.empty()) {
    BroadcastReadUpdate(server, channel, pubkey, MemberHandleFor(h, server, pubkey), m.pos, false);
  }
  return m.pos;
}

void ChatApp::AckChannelRead(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  if (!RequireServerMember(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!MayViewChannel(h, uid, server, channel)) return internal::Refuse(c);
  global::ReplyOK(c, json::Value{{"pos", AckChannelReadAndFanout(h, uid, server, channel)}});
}

void ChatApp::BulkAckChannelReads(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!RequireServerMember(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  std::vector<std::string> asked;
  if (auto body = json::Parse(c.Body()); body.ok() && body->is_object()) {
    if (auto ids = body->find("channelIds"); ids != body->end() && ids->is_array()) {
      for (const auto& id : *ids) {
        if (id.is_string() && asked.size() < kMaxBulkReadChannels) asked.push_back(id.get<std::string>());
      }
    }
  }
  auto channels = asked.empty() ? h.Find<ChatChannel>("server_id = ?", {server})
                                : h.Find<ChatChannel>("server_id = ? AND id IN (?)", {server, asked});
  if (!channels.ok()) {
    Log().Errorf("Bulk ack: load channels: %v", channels.error());
    return global::ReplyOK(c, json::Value{{"count", 0}});
  }
  int count = 0;
  for (const ChatChannel& ch : *channels) {
    if ((UserPermissionBits(h, uid, server, ch.ID) & perm::kViewChannel) == 0) continue;
    (void)AckChannelReadAndFanout(h, uid, server, ch.ID);
    ++count;
  }
  global::ReplyOK(c, json::Value{{"count", count}});
}

void ChatApp::ListServerReadState(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!RequireServerMember(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto channels = h.Find<ChatChannel>("server_id = ?", {server});
  if (!channels.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load channels", channels.error());
  std::set<std::string> visible;
  for (const ChatChannel& ch : *channels) {
    if ((UserPermissionBits(h, uid, server, ch.ID) & perm::kViewChannel) != 0) visible.insert(ch.ID);
  }
  auto reads = h.Find<ChatChannelRead>("server_id = ?", {server}, {.order = "id"});
  if (!reads.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load read state", reads.error());
  json::Value out = json::Value::array();
  std::map<std::uint64_t, std::pair<std::string, std::string>> who;  // user -> (pubkey, handle)
  if (!reads->empty()) {
    auto ids = h.Find<ChatIdentity>();
    if (ids.ok()) {
      for (const ChatIdentity& i : *ids) who[i.UserID] = {i.PublicKey, MemberHandleFor(h, server, i.PublicKey)};
    }
  }
  for (const ChatChannelRead& r : *reads) {
    auto it = who.find(r.UserID);
    if (!visible.contains(r.ChannelID) || it == who.end()) continue;
    out.push_back({{"pubkey", it->second.first}, {"handle", it->second.second}, {"channelId", r.ChannelID},
                   {"pos", r.LastReadPos}});
  }
  global::ReplyOK(c, out);
}

void ChatApp::ChannelTyping(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  if (!RequireServerMember(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const std::string pubkey = IdentityPubkeyFor(h, uid);
  if (pubkey.empty() || !MayViewChannel(h, uid, server, channel) ||
      moderation::MemberTimedOut(h, server, pubkey)) {
    return internal::Refuse(c);
  }
  if (typing_.Allow(server, channel, pubkey, global::Time::Now())) {
    BroadcastTyping(server, channel, pubkey, MemberHandleFor(h, server, pubkey), false);
  }
  c.Status(204).SendString("");
}

void ChatApp::ExtMemberChannelTyping(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  const std::string pubkey = MemberPubkeyFromExtAPI(c, h);
  auto known = h.Count<ChatChannel>("id = ? AND server_id = ?", {channel, server});
  if (pubkey.empty() || !known.ok() || *known == 0 || !PubkeyHasPerm(h, pubkey, server, channel, perm::kViewChannel) ||
      moderation::MemberTimedOut(h, server, pubkey)) {
    return internal::Refuse(c);
  }
  if (typing_.Allow(server, channel, pubkey, global::Time::Now())) {
    BroadcastTyping(server, channel, pubkey, MemberHandleFor(h, server, pubkey), false);
  }
  c.Status(204).SendString("");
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
  if (typing) return BroadcastTyping(server, channel, pubkey, handle, false);
  BroadcastReadUpdate(server, channel, pubkey, handle, frame::IntTrunc(f, "pos"), false);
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
