// The member side of the relay in the servers room: the removal of the
// mirror when the host no longer accepts the member, and the routes through
// which the browser opens and closes a server.
#include <filesystem>

#include "apps/chat/emojis/sync.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/pictures.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/client.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/presence.hpp"
#include "apps/chat/servers/join.hpp"
#include "apps/chat/servers/room.hpp"
#include "externalapi/caller.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "ws/ws.hpp"

namespace chat::servers {
namespace {

using internal::Log;

}  // namespace

void Room::ConfirmRemovedAndPurge(RelayClient& c) {
  const RelayClientParams& p = c.Params();
  auto r =
      env_.get_from_host(store_, p.server_id, p.user_id, "/extapi/chat/v1/member/servers/" + p.server_id + "/members");
  if (!r.ok()) return;
  auto body = json::Parse(r->body);
  const bool result = body.ok() && frame::Flag(*body, "result");
  if (r->status_code == 401) {
    // A stale timestamp or a bad signature (clock skew) says nothing about
    // the membership: never purge on it.
    Log().Warnf("Relay host of server %s refused our signature (our clock %s, host's %s)", p.server_id,
                global::Time::Now().Format(global::kRFC3339), r->headers.Get("Date"));
    return;
  }
  if (r->status_code == 403) return PurgeAfterHostRemoval(c, "unauthorized", "");
  if (r->status_code == 200 && !result) return PurgeAfterHostRemoval(c, "not_a_member", "");
}

void Room::PurgeAfterHostRemoval(RelayClient& c, const std::string& reason, const std::string& detail) {
  const RelayClientParams p = c.Params();
  Log().Infof("Relay client for server %s: membership removed on host (%s) \xe2\x80\x94 purging local mirror",
              p.server_id, reason);
  LeavePeerCleanup(p.server_id, p.user_id, p.pubkey);
  json::Value data{{"serverId", p.server_id}, {"removed", true}};
  if (!detail.empty()) data["reason"] = detail;
  (void)ws::UserMsg{.UserIDs = {p.user_id}, .Event = "chat-server-updated", .Data = data}.Send();
  (void)ws::UserMsg{.UserIDs = {p.user_id}, .Event = "chat-member-left"}.Send();
  c.Stop();
}

void Room::LeavePeerCleanup(const std::string& server, std::uint64_t user_id, const std::string& pubkey) {
  auto done = store_.Transaction([&](const db::DB& tx) -> global::Error {
    auto m = tx.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
    if (!m.ok()) return m.error();
    if (auto r = tx.Exec("UPDATE chat_members SET removed_at = ? WHERE id = ?", {global::Time::Now(), m->ID}); !r.ok()) {
      return r.error();
    }
    if (auto r = tx.Exec("DELETE FROM chat_member_roles WHERE member_id = ?", {m->ID}); !r.ok()) return r.error();
    if (auto r = tx.Exec("DELETE FROM chat_member_profiles WHERE server_id = ? AND pubkey = ?", {server, pubkey});
        !r.ok()) {
      return r.error();
    }
    return {};
  });
  if (done && !done.Is(global::errs::kNotFound)) Log().Errorf("leavePeerCleanup %s/%s: %v", server, pubkey, done);
  if (auto n = env_.purge_reads(store_, server, pubkey); !n.ok()) {
    Log().Errorf("purge read markers of %s on %s: %v", pubkey, server, n.error());
  }
  // The user's own channel keys go with the membership; the other local
  // members of the server keep theirs.
  if (auto n = PurgeUserChannelKeys(store_, user_id, server); !n.ok()) {
    Log().Errorf("purge channel keys of user %d on %s: %v", user_id, server, n.error());
  }
  env_.presence().RemovePeer(server, pubkey);
  env_.relays().Stop(server, user_id);
  // The images kept of the server's emojis are fetched again if needed.
  std::error_code ec;
  std::filesystem::remove_all(MirroredEmojiCacheDir(server), ec);
  // So are the copies of its picture and of its members' pictures.
  RemoveJoinedPicture(server);
  RemoveJoinedMemberAvatar(server);
}

void Room::ConnectToServer(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  if (!env_.require_server_member(store_, c, server)) return;
  auto row = store_.First<ChatServer>("id = ?", {server});
  if (!row.ok()) return internal::NotFound(c);
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (const std::string pubkey = env_.identity_pubkey(store_, uid); !pubkey.empty()) {
    env_.presence().RemovePeerFromAllServers(pubkey);
    env_.presence().AddPeer(std::make_shared<RelayPeer>(server, pubkey, ""));
    env_.broadcast_presence(server, pubkey, true);
  }
  const bool remote = !row->HostURL.empty();
  if (remote) env_.ensure_relay_client(uid, server);
  global::ReplyOK(c, json::Value{{"connected", true}, {"isHost", !remote}});
}

void Room::DisconnectFromServer(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  env_.relays().Stop(server, uid);
  if (const std::string pubkey = env_.identity_pubkey(store_, uid); !pubkey.empty()) {
    env_.presence().RemovePeer(server, pubkey);
    env_.broadcast_presence(server, pubkey, false);
  }
  global::ReplyOK(c);
}

void Room::ClearLocalPresence(std::uint64_t user_id) {
  const std::string pubkey = env_.identity_pubkey(store_, user_id);
  if (pubkey.empty()) return;
  PresenceRegistry& presence = env_.presence();
  for (const auto& p : presence.AllPeers(pubkey)) {
    if (p->HasConns() || p->server_id.empty()) continue;
    auto row = store_.First<ChatServer>("id = ?", {p->server_id});
    if (row.ok() && !row->HostURL.empty()) continue;
    presence.RemovePeer(p->server_id, pubkey);
    env_.broadcast_presence(p->server_id, pubkey, false);
  }
}

}  // namespace chat::servers
