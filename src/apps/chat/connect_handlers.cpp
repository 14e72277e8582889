// The member side of the relay in the app: starting a user's relay client
// to the host of a joined server, what its frames do here, the removal of
// the mirror when the host no longer accepts the member, and the routes
// through which the browser opens and closes a server.
#include <sys/socket.h>

#include <filesystem>

#include "apps/chat/channels.hpp"
#include "apps/chat/chat.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/join.hpp"
#include "apps/chat/mirror_sync.hpp"
#include "apps/chat/pictures.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay_frames.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "httpclient/address_policy.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

using internal::Log;

// The outbound address policy for the host's resolved addresses.
global::Error CheckHostAddress(std::string_view host, const void* addr) {
  auto ip = httpclient::FromSockaddr(static_cast<const sockaddr*>(addr));
  if (!ip) return global::Error::New("unreadable address");
  return httpclient::CheckAddress(httpclient::CurrentAllowList(), host, *ip);
}

}  // namespace

RelayClientHooks ChatApp::RelayHooks() {
  RelayClientHooks h;
  h.dispatch = [this](RelayClient& c, std::string_view f) { HandleRelayClientFrame(c, f); };
  h.status_changed = [this](const RelayClient& c, std::string_view status) {
    // Registered with the host: what waited in the user's outbox goes now.
    if (status == "connected") {
      const RelayClientParams p = c.Params();
      ScheduleOutboxFlush(p.user_id, p.server_id, OutboxFlushScope::kAll);
      InBackground([this, uid = p.user_id] { FlushUserDMOutbox(uid); });
      FlushDirtyAvatarSync(p.user_id, p.server_id);
    }
    (void)ws::UserMsg{.UserIDs = {c.Params().user_id},
                      .Event = "chat-connection-status-changed",
                      .Data = {{"serverId", c.Params().server_id}, {"status", std::string(status)}}}
        .Send();
  };
  h.register_extra = [this](const RelayClient& c) { return RegisterSyncHashes(c.Params()); };
  h.unauthorized = [this](RelayClient& c) { ConfirmRemovedAndPurge(c); };
  h.check_address = &CheckHostAddress;
  h.undelivered = [this](RelayClient& c, std::string frame) { KeepUndeliveredFrame(c.Params(), frame); };
  return h;
}

void ChatApp::EnsureRelayClient(std::uint64_t user_id, const std::string& server_id) {
  relays_->Ensure(user_id, server_id, [this](std::uint64_t uid, const std::string& sid)
                                          -> std::optional<RelayClientParams> {
    auto server = store_.First<ChatServer>("id = ?", {sid});
    if (!server.ok() || server->HostURL.empty()) return std::nullopt;
    auto pending = store_.Count<ChatRelayCred>("server_id = ? AND user_id = ? AND leave_pending = ?", {sid, uid, true});
    if (pending.ok() && *pending > 0) return std::nullopt;
    auto creds = RelayCredsFor(store_, sid, uid);
    if (!creds.ok()) return std::nullopt;
    auto identity = store_.First<ChatIdentity>("user_id = ?", {uid});
    if (!identity.ok()) return std::nullopt;
    return RelayClientParams{.server_id = sid, .host_url = creds->host_url, .api_key = creds->key,
                             .api_secret = creds->secret, .user_id = uid, .pubkey = identity->PublicKey,
                             .handle = identity->Handle, .account_name = AccountName(uid),
                             .x25519 = identity->X25519PublicKey};
  });
}

void ChatApp::HandleRelayClientFrame(RelayClient& c, std::string_view text) {
  auto f = frame::Parse(text);
  if (!f) return;
  const std::string type = frame::Str(*f, "type");
  if (!frame::Known(type, frame::kToMember)) return;
  const RelayClientParams& p = c.Params();
  if (HandleHostDMFrame(c, *f)) return;
  if (HandleHostFriendFrame(c, *f)) return;
  if (type == "error") {
    const std::string code = frame::Str(*f, "error");
    if (code == "not_a_member") PurgeAfterHostRemoval(c, "not_a_member", "");
    if (code == "banned") PurgeAfterHostRemoval(c, "banned", "banned");
    if (code == "not_a_member" || code == "banned") return;
    HandleEnvelopeRefusal(c, *f);
    return;
  }
  if (PushHostCallFrame(c, type, *f)) return;
  if (type == "hook_call_result") {
    ApplyHookCallResult(*f);
    return;
  }
  if (type == "route" || type == "pending_blob") {
    EnqueueEnvelope(c, std::move(*f));
    return;
  }
  if (type == "typing" || type == "read_update") {
    HandleHostPresenceSignal(c, *f, type == "typing");
    return;
  }
  if (type == "seq_ack") {
    HandleSeqAck(c, *f);
    return;
  }
  if (type == "key_rotated") {
    ApplyRotatedKey(c, *f);
    return;
  }
  if (type == "membership_removed") {
    PurgeAfterHostRemoval(c, "membership_removed", frame::Str(*f, "reason"));
    return;
  }
  if (type == "presence_update") {
    const json::Value* peer = f->contains("peer") ? &(*f)["peer"] : nullptr;
    const std::string pubkey = peer ? frame::Str(*peer, "pubkey") : "";
    if (!IsCanonicalEd25519Pubkey(pubkey)) return;
    const std::string handle = frame::Str(*peer, "handle");
    const bool online = frame::Flag(*peer, "online");
    if (online) {
      // The member's X25519 key reaches the host at its registration, after
      // its roster entry may have been mirrored without one; DMs to the
      // member need it to hand over their key.
      if (const std::string x25519 = frame::Str(*peer, "x25519"); IsCanonicalX25519Pubkey(x25519)) {
        (void)store_.Exec("UPDATE chat_members SET x25519_pubkey = ? WHERE server_id = ? AND pubkey = ? AND "
                          "(x25519_pubkey IS NULL OR x25519_pubkey = '')",
                          {x25519, p.server_id, pubkey});
      }
      presence_.AddPeer(std::make_shared<RelayPeer>(p.server_id, pubkey, handle));
      // A route to the member is open now, and its key may be new here: DMs
      // waiting for either go.
      ScheduleDMOutboxFlushFor(pubkey);
    } else {
      presence_.RemovePeerIfNoConns(p.server_id, pubkey);
    }
    (void)ws::UserMsg{.UserIDs = {p.user_id},
                      .Event = "chat-presence-update",
                      .Data = {{"serverId", p.server_id},
                               {"peer", {{"pubkey", pubkey}, {"handle", handle}, {"online", online}}}}}
        .Send();
    return;
  }
  if (type == "members") {
    EnsurePeerRoles(store_, p.server_id, frame::IntTrunc(*f, "everyonePermissions"));
    const auto r = MirrorSync(store_, presence_).ApplyMemberRoster(p.server_id, p.pubkey, *f);
    if (r.channels_listed) (void)ws::UserMsg{.UserIDs = {p.user_id}, .Event = "chat-channel-created"}.Send();
    // Each local member's relay client gets its own copy of the roster and
    // only the first one changes the mirror, so every local member hears
    // of the change from it: the server's look and settings, and its roles
    // and who holds them (which decide what each member sees).
    if (r.server_updated || r.settings_changed) {
      internal::Push(internal::HostMemberUserIDs(store_, p.server_id), "chat-server-updated");
    }
    if (r.structure_changed) internal::Push(internal::HostMemberUserIDs(store_, p.server_id), "chat-channel-updated");
    BroadcastProfileChanged(p.server_id);
    NoteHostLocalMembers(p.server_id, *f);
    // The roster may bring a member's X25519 key that DMs wait for, or name
    // a recipient the host holds.
    ScheduleDMOutboxFlushForServer(p.server_id);
    return;
  }
  if (type == "emoji_sync_request") {
    SendEmojiSync(c);
    return;
  }
  if (type == "avatar_sync_request") {
    (void)SendAvatarSync(c);
    return;
  }
  if (type == "channels_changed") {
    BroadcastChannelsChanged(p.server_id, MirrorSync(store_, presence_).ApplyChannelsChanged(p.server_id, *f));
    return;
  }
  // The other frames join here with their areas.
}

void ChatApp::ConfirmRemovedAndPurge(RelayClient& c) {
  const RelayClientParams& p = c.Params();
  auto r = HostExtapiGet(store_, p.server_id, p.user_id, "/extapi/chat/v1/member/servers/" + p.server_id + "/members");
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

void ChatApp::PurgeAfterHostRemoval(RelayClient& c, const std::string& reason, const std::string& detail) {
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

void ChatApp::LeavePeerCleanup(const std::string& server, std::uint64_t user_id, const std::string& pubkey) {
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
  if (auto n = PurgeServerReadsForPubkey(store_, server, pubkey); !n.ok()) {
    Log().Errorf("purge read markers of %s on %s: %v", pubkey, server, n.error());
  }
  // The user's own channel keys go with the membership; the other local
  // members of the server keep theirs.
  if (auto n = PurgeUserChannelKeys(store_, user_id, server); !n.ok()) {
    Log().Errorf("purge channel keys of user %d on %s: %v", user_id, server, n.error());
  }
  presence_.RemovePeer(server, pubkey);
  relays_->Stop(server, user_id);
  // The images kept of the server's emojis are fetched again if needed.
  std::error_code ec;
  std::filesystem::remove_all(MirroredEmojiCacheDir(server), ec);
  // So are the copies of its picture and of its members' pictures.
  RemoveJoinedPicture(server);
  RemoveJoinedMemberAvatar(server);
}

void ChatApp::ConnectToServer(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  if (!RequireServerMember(store_, c, server)) return;
  auto row = store_.First<ChatServer>("id = ?", {server});
  if (!row.ok()) return internal::NotFound(c);
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (const std::string pubkey = IdentityPubkeyFor(store_, uid); !pubkey.empty()) {
    presence_.RemovePeerFromAllServers(pubkey);
    presence_.AddPeer(std::make_shared<RelayPeer>(server, pubkey, ""));
    BroadcastPresenceUpdate(server, pubkey, true);
  }
  const bool remote = !row->HostURL.empty();
  if (remote) EnsureRelayClient(uid, server);
  global::ReplyOK(c, json::Value{{"connected", true}, {"isHost", !remote}});
}

void ChatApp::DisconnectFromServer(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  relays_->Stop(server, uid);
  if (const std::string pubkey = IdentityPubkeyFor(store_, uid); !pubkey.empty()) {
    presence_.RemovePeer(server, pubkey);
    BroadcastPresenceUpdate(server, pubkey, false);
  }
  global::ReplyOK(c);
}

void ChatApp::ClearLocalPresence(std::uint64_t user_id) {
  const std::string pubkey = IdentityPubkeyFor(store_, user_id);
  if (pubkey.empty()) return;
  for (const auto& p : presence_.AllPeers(pubkey)) {
    if (p->HasConns() || p->server_id.empty()) continue;
    auto row = store_.First<ChatServer>("id = ?", {p->server_id});
    if (row.ok() && !row->HostURL.empty()) continue;
    presence_.RemovePeer(p->server_id, pubkey);
    BroadcastPresenceUpdate(p->server_id, pubkey, false);
  }
}

}  // namespace chat
