// The relay in the app. On the host: the relay endpoint that member
// instances connect to, and the dispatch of a registered connection's
// frames to the handlers of their areas. A connection's identity is the one
// it registered with, never a pubkey inside a later frame; a refused
// registration leaves the connection open and unregistered. Frames of one
// connection are handled in the order they arrived (the gateway's read
// loop). On a member instance: the hooks of the users' relay clients, the
// start of a client to the host of a joined server, and the dispatch of the
// host's frames.
#include <sys/socket.h>

#include <chrono>

#include "apps/chat/chat.hpp"
#include "apps/chat/hooks/room.hpp"
#include "apps/chat/dm/room.hpp"
#include "apps/chat/dmroute/room.hpp"
#include "apps/chat/emojis/room.hpp"
#include "apps/chat/friends/room.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/push.hpp"
#include "apps/chat/mirror_sync.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "apps/chat/servers/room.hpp"
#include "externalapi/endpoints.hpp"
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

global::Error ChatApp::RelayConnect(externalapi::WSConnection& c) {
  ResetRelayRegistration(c);
  return {};
}

global::Error ChatApp::RegisterRelayEndpoint() {
  static constexpr externalapi::Socket<ChatApp> kRelaySocket{
      .max_connections_per_key = kRelayConnsPerKey,
      .max_subscriptions_per_conn = 10,
      .messages = {.rps = 10, .burst = 20, .scope = "connection"},
      .ping_interval = std::chrono::seconds(30),
      .pong_timeout = std::chrono::seconds(10),
      .on_connect = &ChatApp::RelayConnect,
      .on_message = &ChatApp::RelayMessage,
      .on_disconnect = &ChatApp::RelayDisconnect,
  };
  static constexpr externalapi::Endpoint<ChatApp> kRelay[] = {
      {.method = "WS",
       .path = "/relay",
       .scope = "chat.relay.connect",
       .description = "Chat WS relay \xe2\x80\x94 presence, message routing, store-and-forward",
       .limit = {.rps = 30, .burst = 120},
       .socket = &kRelaySocket},
  };
  return externalapi::Mount({.app_id = kAppID, .app_scope = "chat"}, *this, kRelay);
}

global::Error ChatApp::RelayMessage(externalapi::WSConnection& conn, std::string_view msg) {
  // The frames a registered member connection sends, each to its area's
  // handler; the calls' and the broadcasts' own frames are asked of their
  // areas after these.
  using Handle = void (*)(ChatApp&, externalapi::WSConnection&, json::Value&);
  struct Route {
    std::string_view type;
    Handle handle;
  };
  static constexpr Route kRoutes[] = {
      {"route", [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) { a.HandleRouteEnvelope(c, std::move(f)); }},
      {"typing", [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) { a.HandlePeerPresenceSignal(c, f, true); }},
      {"read_update",
       [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) { a.HandlePeerPresenceSignal(c, f, false); }},
      {"ack_blob",
       [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) {
         if (auto n = AckPendingBlob(a.store_, RelayPubkey(c), frame::IntTrunc(f, "blobId")); !n.ok()) {
           Log().Errorf("failed to acknowledge a relayed blob: %v", n.error());
         }
       }},
      {"pull_pending",
       [](ChatApp& a, externalapi::WSConnection& c, json::Value&) {
         if (RelayConn shared = SharedRelayConn(c)) a.InBackground([&a, shared] { a.DeliverPendingBlobs(shared); });
       }},
      {"dm_route", [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) { a.dmroute_->HandleDMRouteFrame(c, f); }},
      {"dm_read", [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) { a.dmroute_->HandlePeerDMReadFrame(c, f); }},
      {"dm_request_respond",
       [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) { a.dm_->HandleDMRequestRespond(c, f); }},
      {"friend_request_create",
       [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) { a.friends_->HandleFriendRequestCreate(c, f); }},
      {"friend_request_respond",
       [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) { a.friends_->HandleFriendRequestRespond(c, f); }},
      {"friend_remove",
       [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) { a.friends_->HandleFriendRemove(c, f); }},
      {"dm_override_set",
       [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) {
         a.dm_->HandleOverrideSet(c, dm::MemberSwitch::kDM, f);
       }},
      {"friend_req_override_set",
       [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) {
         a.dm_->HandleOverrideSet(c, dm::MemberSwitch::kFriendRequests, f);
       }},
      {"emoji_sync",
       [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) {
         a.emojis_->HandleRelayEmojiSync(RelayServerID(c, f), RelayPubkey(c), f);
       }},
      {"avatar_sync",
       [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) {
         a.emojis_->HandleRelayAvatarSync(RelayServerID(c, f), RelayPubkey(c), f);
       }},
      {"hook_call",
       [](ChatApp& a, externalapi::WSConnection& c, json::Value& f) {
         if (RelayConn shared = SharedRelayConn(c)) a.hooks_->HandleHookCallFrame(shared, f);
       }},
  };

  auto f = frame::Parse(msg);
  if (!f) return {};
  const std::string type = frame::Str(*f, "type");
  if (!frame::Known(type, frame::kToHost)) return {};
  const bool registered = RelayRegistered(conn);
  if (type == "register") {
    if (!registered) RegisterRelayPeer(conn, *f);
    return {};
  }
  if (!registered) return {};
  for (const Route& r : kRoutes) {
    if (r.type == type) {
      r.handle(*this, conn, *f);
      return {};
    }
  }
  if (HandleCallRelayFrame(conn, type, *f)) return {};
  if (HandleBroadcastRelayFrame(conn, type, *f)) return {};
  // The handlers of the other frames join here as their areas land.
  return {};
}

RelayClientHooks ChatApp::RelayHooks() {
  RelayClientHooks h;
  h.dispatch = [this](RelayClient& c, std::string_view f) { HandleRelayClientFrame(c, f); };
  h.status_changed = [this](const RelayClient& c, std::string_view status) {
    // Registered with the host: what waited in the user's outbox goes now.
    if (status == "connected") {
      const RelayClientParams p = c.Params();
      ScheduleOutboxFlush(p.user_id, p.server_id, OutboxFlushScope::kAll);
      InBackground([this, uid = p.user_id] { dmroute_->FlushUserDMOutbox(uid); });
      emojis_->FlushDirtyAvatarSync(p.user_id, p.server_id);
    }
    (void)ws::UserMsg{.UserIDs = {c.Params().user_id},
                      .Event = "chat-connection-status-changed",
                      .Data = {{"serverId", c.Params().server_id}, {"status", std::string(status)}}}
        .Send();
  };
  h.register_extra = [this](const RelayClient& c) { return emojis_->RegisterSyncHashes(c.Params().user_id); };
  h.unauthorized = [this](RelayClient& c) { servers_->ConfirmRemovedAndPurge(c); };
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
  if (dmroute_->HandleHostDMFrame(c, *f)) return;
  if (friends_->HandleHostFriendFrame(c, *f)) return;
  if (type == "error") {
    const std::string code = frame::Str(*f, "error");
    if (code == "not_a_member") servers_->PurgeAfterHostRemoval(c, "not_a_member", "");
    if (code == "banned") servers_->PurgeAfterHostRemoval(c, "banned", "banned");
    if (code == "not_a_member" || code == "banned") return;
    HandleEnvelopeRefusal(c, *f);
    return;
  }
  if (PushHostCallFrame(c, type, *f)) return;
  if (type == "hook_call_result") {
    if (hooks_) hooks_->ApplyHookCallResult(*f);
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
    servers_->PurgeAfterHostRemoval(c, "membership_removed", frame::Str(*f, "reason"));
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
      dmroute_->ScheduleDMOutboxFlushFor(pubkey);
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
    servers_->EnsurePeerRoles(store_, p.server_id, frame::IntTrunc(*f, "everyonePermissions"));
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
    host_local_.Note(p.server_id, *f);
    // The roster may bring a member's X25519 key that DMs wait for, or name
    // a recipient the host holds.
    dmroute_->ScheduleDMOutboxFlushForServer(p.server_id);
    return;
  }
  if (type == "emoji_sync_request") {
    emojis_->SendEmojiSync(p.user_id, p.server_id, [&c](std::string_view f) { return c.SendEnvelope(f); });
    return;
  }
  if (type == "avatar_sync_request") {
    (void)emojis_->SendAvatarSync(p.user_id, [&c](std::string_view f) { return c.SendEnvelope(f); });
    return;
  }
  if (type == "channels_changed") {
    BroadcastChannelsChanged(p.server_id, MirrorSync(store_, presence_).ApplyChannelsChanged(p.server_id, *f));
    return;
  }
  // The other frames join here with their areas.
}

}  // namespace chat
