// Joining a server by invite link: on this instance through the redemption
// core, elsewhere through the host's public redeem endpoint, keeping a
// mirror of the joined server (server row, built-in roles, member row,
// channel keys and the member API credentials).
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/servers/invites.hpp"
#include "apps/chat/servers/join.hpp"
#include "apps/chat/servers/room.hpp"
#include "db/db.hpp"
#include "externalapi/caller.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "httpclient/address_policy.hpp"
#include "ws/ws.hpp"

namespace chat::servers {
namespace {

using internal::Log;

constexpr std::size_t kServerIDMax = 64;

// The host of an invite's base URL, as the allow list names it:
// "http://h:8080" gives "h", "https://[fd00::1]:8443" gives "fd00::1".
std::string InviteHost(std::string_view base) {
  if (const auto sep = base.find("://"); sep != std::string_view::npos) base.remove_prefix(sep + 3);
  base = base.substr(0, base.find('/'));
  if (base.starts_with('[')) return std::string(base.substr(1, base.find(']') - 1));
  return std::string(base.substr(0, base.rfind(':')));
}

struct JoinBody {
  std::string InviteURL, Handle;
  static void Describe(rec::Record<JoinBody>& r) {
    r.Field("InviteURL", &JoinBody::InviteURL).Json("inviteUrl").Rules("required,max=2048");
    r.Field("Handle", &JoinBody::Handle).Json("handle").Rules("max=32");
  }
};

struct JoinReply {
  std::string ServerID, ServerName, HostURL, Role = "member";
  bool AlreadyMember = false;
  std::optional<std::string> Warning;
  static void Describe(rec::Record<JoinReply>& r) {
    r.Name("chat.joinReply");
    r.Field("ServerID", &JoinReply::ServerID).Json("serverId");
    r.Field("ServerName", &JoinReply::ServerName).Json("serverName");
    r.Field("HostURL", &JoinReply::HostURL).Json("hostUrl");
    r.Field("Role", &JoinReply::Role).Json("role");
    r.Field("AlreadyMember", &JoinReply::AlreadyMember).Json("alreadyMember");
    r.Field("Warning", &JoinReply::Warning).Json("warning").OmitEmpty();
  }
};

void Seed(const db::DB& h, ChatRole role, const char* what) {
  const global::Time now = global::Time::Now();
  role.CreatedAt = now;
  role.UpdatedAt = now;
  if (auto err = h.Insert(role)) Log().Errorf("failed to seed %s role for %s: %v", what, role.ServerID, err);
}

}  // namespace

void Room::EnsurePeerRoles(const db::DB& h, const std::string& server, std::int64_t everyone_bits) {
  std::lock_guard lock(peer_role_mu_);
  auto everyone = h.First<ChatRole>("server_id = ? AND is_everyone = ?", {server, true});
  if (!everyone.ok() && everyone.error().Is(global::errs::kNotFound)) {
    Seed(h, {.ID = EveryoneRoleID(server), .ServerID = server, .Name = "@everyone",
             .Permissions = everyone_bits != 0 ? everyone_bits : perm::kEveryoneDefault, .IsEveryone = true},
         "@everyone");
  } else if (everyone.ok() && everyone_bits != 0 && everyone_bits != everyone->Permissions) {
    auto u = h.Exec("UPDATE chat_roles SET permissions = ?, updated_at = ? WHERE id = ?",
                    {everyone_bits, global::Time::Now(), everyone->ID});
    if (!u.ok()) Log().Errorf("failed to update @everyone role for %s: %v", server, u.error());
  }
  auto owner = h.First<ChatRole>("server_id = ? AND is_owner = ?", {server, true});
  if (!owner.ok() && owner.error().Is(global::errs::kNotFound)) {
    Seed(h, {.ID = OwnerRoleID(server), .ServerID = server, .Name = "@owner \xF0\x9F\x91\x91", .Position = 1,
             .Permissions = perm::kAll, .Color = "#f6ca06", .IsOwner = true},
         "@owner");
  } else if (owner.ok() && (owner->Color.empty() || owner->Name == "@owner")) {
    auto u = h.Exec("UPDATE chat_roles SET color = ?, name = ?, updated_at = ? WHERE id = ?",
                    {owner->Color.empty() ? std::string("#f6ca06") : owner->Color,
                     owner->Name == "@owner" ? std::string("@owner \xF0\x9F\x91\x91") : owner->Name,
                     global::Time::Now(), owner->ID});
    if (!u.ok()) Log().Errorf("failed to heal @owner role style for %s: %v", server, u.error());
  }
  auto guest = h.Count<ChatRole>("server_id = ? AND is_guest = ?", {server, true});
  if (guest.ok() && *guest == 0) {
    Seed(h, {.ID = GuestRoleID(server), .ServerID = server, .Name = "@guest", .Position = 1, .Color = "#9e9e9e",
             .IsGuest = true},
         "@guest");
  }
}

void Room::JoinServer(web::Ctx& c) {
  JoinBody body;
  if (!global::ReadJSON(c, body)) return;
  auto link = ParseInviteURL(body.InviteURL);
  if (!link.ok()) return internal::Refuse(c);
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const db::DB h = store_.WithContext(c.Context());
  auto identity = h.First<ChatIdentity>("user_id = ?", {uid});
  if (!identity.ok()) {
    if (!identity.error().Is(global::errs::kNotFound)) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", identity.error());
    }
    identity = env_.create_identity(h, uid, body.Handle);
    if (!identity.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create identity", identity.error());
    }
  }
  RedeemRequest req{.IdentityPubkey = identity->PublicKey, .X25519Pubkey = identity->X25519PublicKey,
                    .Handle = identity->Handle, .AccountName = env_.account_name(uid),
                    .DMsEnabled = identity->DMsEnabled.value_or(true),
                    .FriendReqEnabled = identity->FriendReqEnabled.value_or(true),
                    .Client = std::string(kPeerClient)};
  if (!body.Handle.empty() && body.Handle != identity->Handle) req.DisplayName = body.Handle;
  JoinReply reply{.HostURL = link->base};

  if (InviteHostIsLocal(c.Host(), link->base)) {
    // A member on this very instance needs no key for the relay.
    auto r = RedeemAndAnnounce(h, link->code, req, MemberKeyIssuer{});
    if (!r.ok()) {
      const global::Error& e = r.error();
      if (e.Is(kAlreadyMember)) {
        auto invite = h.First<ChatInvite>("code = ?", {link->code});
        if (!invite.ok()) {
          return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load invite", invite.error());
        }
        auto server = h.First<ChatServer>("id = ?", {invite->ServerID});
        if (!server.ok()) {
          return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load server", server.error());
        }
        (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-server-created"}.Send();
        reply.ServerID = server->ID;
        reply.ServerName = server->Name;
        reply.AlreadyMember = true;
        return global::ReplyOK(c, reply);
      }
      if (e.Is(kInviteNotFound)) return internal::NotFound(c);
      if (e.Is(kPubkeyBanned)) {
        return global::ReplyFail(c, Log(), global::kCodeInvalidInput, "You are banned from this server.");
      }
      if (e.Is(kInviteNotValid) || e.Is(kJoiningKeys)) return internal::Refuse(c);
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to redeem invite", e);
    }
    reply.ServerID = r->ServerID;
    reply.ServerName = r->ServerName;
  } else {
    auto answer = RedeemInviteAtHost(link->base, link->code, req);
    if (!answer.ok() && answer.error().Is(httpclient::kErrAddressNotAllowed)) {
      // A host on an internal address is reached only once the
      // administrator lists it: say so, the user cannot fix it otherwise.
      return global::ReplyFail(
          c, Log(), global::kCodeInternal,
          global::Sprintf("Failed to redeem invite at host: an administrator must allow %s in Outbound Allowed Hosts",
                          InviteHost(link->base)),
          answer.error());
    }
    if (!answer.ok()) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to redeem invite at host", answer.error());
    }
    if (!answer->redeemed) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, answer->rejected);
    const RedeemResult& r = *answer->redeemed;
    // The host names the server; a name that is no mirror of this host (a
    // server hosted here, or one mirrored from another host) is refused.
    auto existing = h.First<ChatServer>("id = ?", {r.ServerID});
    const bool absent = !existing.ok() && existing.error().Is(global::errs::kNotFound);
    if (r.ServerID.empty() || r.ServerID.size() > kServerIDMax || (!absent && !existing.ok()) ||
        (existing.ok() && existing->HostURL != link->base)) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to store joined server",
                               global::Errorf("host %s answered server %q", link->base, r.ServerID));
    }
    const global::Time now = global::Time::Now();
    if (absent) {
      ChatServer mirror{.ID = r.ServerID, .Name = r.ServerName, .HostURL = link->base, .OwnerPubkey = r.OwnerPubkey,
                        .CreatedAt = now, .UpdatedAt = now};
      if (auto err = h.Insert(mirror)) {
        return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to store joined server", err);
      }
    } else if (existing->OwnerPubkey.empty()) {
      (void)h.Exec("UPDATE chat_servers SET owner_pubkey = ? WHERE id = ?", {r.OwnerPubkey, r.ServerID});
    }
    EnsurePeerRoles(h, r.ServerID, r.EveryonePermissions);
    auto member = h.First<ChatMember>("server_id = ? AND pubkey = ?", {r.ServerID, identity->PublicKey});
    if (member.ok()) {
      auto u = h.Exec("UPDATE chat_members SET removed_at = NULL, handle = ? WHERE id = ?",
                      {identity->Handle, member->ID});
      if (!u.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create member record", u.error());
    } else {
      ChatMember m{.ServerID = r.ServerID, .Pubkey = identity->PublicKey, .Handle = identity->Handle, .AddedAt = now,
                   .DMDefault = req.DMsEnabled, .FriendReqDefault = req.FriendReqEnabled};
      if (auto err = h.Insert(m)) {
        if (!err.Is(db::kUniqueViolation)) {
          return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create member record", err);
        }
        // Another local user's relay connection stored this member from
        // the host's roster since the look-up above: that row becomes the
        // joiner's own, with the switches the joiner chose.
        auto u = h.Exec(
            "UPDATE chat_members SET removed_at = NULL, handle = ?, dm_default = ?, friend_req_default = ? "
            "WHERE server_id = ? AND pubkey = ?",
            {identity->Handle, req.DMsEnabled, req.FriendReqEnabled, r.ServerID, identity->PublicKey});
        if (!u.ok()) {
          return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create member record", u.error());
        }
      }
    }
    if (auto err = UpsertMemberProfileDisplayName(h, r.ServerID, identity->PublicKey, req.DisplayName)) {
      Log().Errorf("Failed to mirror member display name for %s: %v", r.ServerID, err);
    }
    for (const RedeemedChannel& ch : r.Channels) {
      StoreWrappedChannelKey(h, uid, r.ServerID, ch.ID, ch.Name, ch.ChannelKeyWrapped, ch.KeyVersion);
    }
    StoreRelayCredentials(h, uid, r.ServerID, r.APIKey, r.APISecret);
    env_.ensure_relay_client(uid, r.ServerID);
    reply.ServerID = r.ServerID;
    reply.ServerName = r.ServerName;
    if (link->base.rfind("http://", 0) == 0) {
      reply.Warning = "The invite host was reached over plain HTTP: the member key travelled unencrypted.";
    }
  }
  // Here: the joined channels are marked read up to their newest message.
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = "chat-server-created"}.Send();
  global::ReplyOK(c, reply);
}

}  // namespace chat::servers
