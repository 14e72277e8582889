// Read markers and typing signals: the routes, and their announcements to
// the server's other members.
#include <set>

#include "apps/chat/channels/room.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/moderation/timeouts.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"

namespace chat::channels {
namespace {

using internal::Log;

// Bounds what one bulk request may name.
constexpr std::size_t kMaxBulkReadChannels = 500;

// The view right in a channel that exists on the server (the resolver would
// answer a missing channel with the server-wide bits).
bool MayViewChannel(const Env& env, const db::DB& h, std::uint64_t uid, const std::string& server,
                    const std::string& channel) {
  auto n = h.Count<ChatChannel>("id = ? AND server_id = ?", {channel, server});
  return n.ok() && *n > 0 && (env.permission_bits(h, uid, server, channel) & perm::kViewChannel) != 0;
}

}  // namespace

void Room::BroadcastReadUpdate(const std::string& server, const std::string& channel, const std::string& pubkey,
                               const std::string& handle, std::int64_t pos, bool from_peer) {
  env_.announce(server, pubkey, "chat-read-update",
                json::Value{{"serverId", server}, {"channelId", channel}, {"memberPubkey", pubkey},
                            {"handle", handle}, {"pos", pos}},
                json::Value{{"type", "read_update"}, {"serverId", server}, {"channelId", channel},
                            {"pubkey", pubkey}, {"handle", handle}, {"pos", pos}},
                from_peer);
}

void Room::BroadcastTyping(const std::string& server, const std::string& channel, const std::string& pubkey,
                           const std::string& handle, bool from_peer) {
  env_.announce(server, pubkey, "chat-typing",
                json::Value{{"serverId", server}, {"channelId", channel}, {"memberPubkey", pubkey},
                            {"handle", handle}},
                json::Value{{"type", "typing"}, {"serverId", server}, {"channelId", channel},
                            {"pubkey", pubkey}, {"handle", handle}},
                from_peer);
}

std::int64_t Room::AckChannelReadAndFanout(const db::DB& h, std::uint64_t user_id, const std::string& server,
                                           const std::string& channel) {
  const std::string pubkey = env_.identity_pubkey(h, user_id);
  const ReadMove m = env_.ack_read(h, user_id, server, channel, pubkey);
  if (m.Moved() && !pubkey.empty()) {
    BroadcastReadUpdate(server, channel, pubkey, env_.member_handle(h, server, pubkey), m.pos, false);
  }
  return m.pos;
}

void Room::AckChannelRead(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  if (!env_.require_server_member(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!MayViewChannel(env_, h, uid, server, channel)) return internal::Refuse(c);
  global::ReplyOK(c, json::Value{{"pos", AckChannelReadAndFanout(h, uid, server, channel)}});
}

void Room::BulkAckChannelReads(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!env_.require_server_member(h, c, server)) return;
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
    if ((env_.permission_bits(h, uid, server, ch.ID) & perm::kViewChannel) == 0) continue;
    (void)AckChannelReadAndFanout(h, uid, server, ch.ID);
    ++count;
  }
  global::ReplyOK(c, json::Value{{"count", count}});
}

void Room::ListServerReadState(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!env_.require_server_member(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto channels = h.Find<ChatChannel>("server_id = ?", {server});
  if (!channels.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load channels", channels.error());
  std::set<std::string> visible;
  for (const ChatChannel& ch : *channels) {
    if ((env_.permission_bits(h, uid, server, ch.ID) & perm::kViewChannel) != 0) visible.insert(ch.ID);
  }
  auto reads = h.Find<ChatChannelRead>("server_id = ?", {server}, {.order = "id"});
  if (!reads.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load read state", reads.error());
  json::Value out = json::Value::array();
  std::map<std::uint64_t, std::pair<std::string, std::string>> who;  // user -> (pubkey, handle)
  if (!reads->empty()) {
    auto ids = h.Find<ChatIdentity>();
    if (ids.ok()) {
      for (const ChatIdentity& i : *ids) who[i.UserID] = {i.PublicKey, env_.member_handle(h, server, i.PublicKey)};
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

void Room::ChannelTyping(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  if (!env_.require_server_member(h, c, server)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const std::string pubkey = env_.identity_pubkey(h, uid);
  if (pubkey.empty() || !MayViewChannel(env_, h, uid, server, channel) ||
      moderation::MemberTimedOut(h, server, pubkey)) {
    return internal::Refuse(c);
  }
  if (typing_.Allow(server, channel, pubkey, global::Time::Now())) {
    BroadcastTyping(server, channel, pubkey, env_.member_handle(h, server, pubkey), false);
  }
  c.Status(204).SendString("");
}

void Room::ExtMemberChannelTyping(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string channel(c.Param("channelId"));
  const std::string pubkey = env_.member_pubkey(c, h);
  auto known = h.Count<ChatChannel>("id = ? AND server_id = ?", {channel, server});
  if (pubkey.empty() || !known.ok() || *known == 0 ||
      !env_.member_has_perm(h, pubkey, server, channel, perm::kViewChannel) ||
      moderation::MemberTimedOut(h, server, pubkey)) {
    return internal::Refuse(c);
  }
  if (typing_.Allow(server, channel, pubkey, global::Time::Now())) {
    BroadcastTyping(server, channel, pubkey, env_.member_handle(h, server, pubkey), false);
  }
  c.Status(204).SendString("");
}

}  // namespace chat::channels
