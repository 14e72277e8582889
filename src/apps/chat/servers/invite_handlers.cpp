// The invite routes: listing, creating and revoking a hosted server's
// invites from the web client and from a member's instance, and the two
// public endpoints through which anyone with a code checks it and joins.
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/servers/invites.hpp"
#include "apps/chat/servers/room.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"

namespace chat::servers {
namespace {

using internal::Log;

struct CreateInviteBody {
  std::int64_t MaxUses = 0;
  std::int64_t ExpiresInHours = 0;
  std::string Note;
  static void Describe(rec::Record<CreateInviteBody>& r) {
    r.Field("MaxUses", &CreateInviteBody::MaxUses).Json("maxUses").Rules("min=0");
    r.Field("ExpiresInHours", &CreateInviteBody::ExpiresInHours).Json("expiresInHours");
    r.Field("Note", &CreateInviteBody::Note).Json("note").Rules("max=256");
  }
};

struct RevokeInviteBody {
  std::string Code;
  static void Describe(rec::Record<RevokeInviteBody>& r) {
    r.Field("Code", &RevokeInviteBody::Code).Json("code").Rules("required");
  }
};

void PushInvitesUpdated(const Env& env, const db::DB& h, const std::string& server) {
  Room::Push(env.member_users(h, server), "chat-invites-updated");
}

bool MayManageInvites(const db::DB& h, std::uint64_t user, const std::string& server) {
  return (UserPermissionBits(h, user, server, "") & perm::kManageInvites) != 0;
}

void ReplyCreated(web::Ctx& c, const Env& env, const db::DB& h, const std::string& server, const global::Result<ChatInvite>& made,
                  bool params_refused) {
  if (!made.ok()) {
    if (params_refused && made.error().Is(kInviteParams)) return internal::Refuse(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create invite", made.error());
  }
  PushInvitesUpdated(env, h, server);
  global::ReplyOK(c, SummaryOf(*made));
}

void ReplyRevoked(web::Ctx& c, const Env& env, const db::DB& h, const std::string& server, const global::Error& err) {
  if (err) {
    if (err.Is(kInviteNotRevocable)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to revoke invite", err);
  }
  PushInvitesUpdated(env, h, server);
  global::ReplyOK(c);
}

}  // namespace

void Room::ListInvites(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!MayManageInvites(h, externalapi::CallerUserID(c), server)) return internal::Refuse(c);
  auto list = InvitesFor(h, server);
  if (!list.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list invites", list.error());
  global::ReplyOK(c, *list);
}

void Room::CreateInvite(web::Ctx& c) {
  CreateInviteBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto n = h.Count<ChatServer>("id = ?", {server});
  if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load server", n.error());
  if (*n == 0) return internal::NotFound(c);
  if (!MayManageInvites(h, uid, server)) return internal::Refuse(c);
  auto identity = h.First<ChatIdentity>("user_id = ?", {uid});
  if (!identity.ok()) return internal::NotFound(c);
  ReplyCreated(c, env_, h, server,
               CreateInviteCore(h, server, body.MaxUses, body.ExpiresInHours, body.Note, identity->PublicKey), true);
}

void Room::RevokeInvite(web::Ctx& c) {
  RevokeInviteBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  if (!MayManageInvites(h, externalapi::CallerUserID(c), server)) return internal::Refuse(c);
  ReplyRevoked(c, env_, h, server, RevokeInviteCore(h, server, body.Code));
}

void Room::ExtMemberInvites(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string server(c.Param("serverId"));
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty() || !PubkeyHasPerm(h, caller, server, "", perm::kManageInvites)) return internal::Refuse(c);
  auto list = InvitesFor(h, server);
  if (!list.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list invites", list.error());
  global::ReplyOK(c, *list);
}

void Room::ExtMemberCreateInvite(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty()) return internal::Refuse(c);
  CreateInviteBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string server(c.Param("serverId"));
  if (!PubkeyHasPerm(h, caller, server, "", perm::kManageInvites)) return internal::Refuse(c);
  ReplyCreated(c, env_, h, server, CreateInviteCore(h, server, body.MaxUses, body.ExpiresInHours, body.Note, caller),
               false);
}

void Room::ExtMemberRevokeInvite(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  const std::string caller = env_.caller_pubkey(c, h);
  if (caller.empty()) return internal::Refuse(c);
  RevokeInviteBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string server(c.Param("serverId"));
  if (!PubkeyHasPerm(h, caller, server, "", perm::kManageInvites)) return internal::Refuse(c);
  ReplyRevoked(c, env_, h, server, RevokeInviteCore(h, server, body.Code));
}

void Room::ValidateInvitePublic(web::Ctx& c) {
  const db::DB h = store_.WithContext(c.Context());
  ValidateInviteResponse out;
  auto invite = h.First<ChatInvite>("code = ?", {std::string(c.Param("code"))});
  if (!invite.ok()) {
    if (!invite.error().Is(global::errs::kNotFound)) {
      return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load invite", invite.error());
    }
    out.Reason = "not_found";
    return global::ReplyOK(c, out);
  }
  out.Reason = InviteInvalidReason(*invite, global::Time::Now());
  if (!out.Reason.empty()) return global::ReplyOK(c, out);
  auto server = h.First<ChatServer>("id = ?", {invite->ServerID});
  if (!server.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load server", server.error());
  auto count = h.Count<ChatMember>("server_id = ? AND removed_at IS NULL", {invite->ServerID});
  if (!count.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load server", count.error());
  out.Valid = true;
  out.ServerName = server->Name;
  out.MemberCount = *count;
  global::ReplyOK(c, out);
}

void Room::RedeemInvitePublic(web::Ctx& c) {
  RedeemRequest body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  auto r = RedeemAndAnnounce(h, c.Param("code"), body, env_.key_issuer());
  if (!r.ok()) {
    const global::Error& e = r.error();
    if (e.Is(kInviteNotFound)) return internal::NotFound(c);
    if (e.Is(kAlreadyMember)) return internal::FailNull(c, global::kCodeAlreadyExists);
    const char* sentence = e.Is(kInviteNotValid) ? "This invite is no longer valid."
                           : e.Is(kJoiningKeys)  ? "Invalid joining keys."
                           : e.Is(kGuestHandle)  ? "A handle is required to join as a guest."
                           : e.Is(kPubkeyBanned) ? "You are banned from this server."
                                                 : nullptr;
    if (sentence) return global::ReplyFail(c, Log(), global::kCodeInvalidInput, sentence);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to process redemption", e);
  }
  global::ReplyOK(c, *r);
}

global::Result<RedeemResult> Room::RedeemAndAnnounce(const db::DB& h, std::string_view code, const RedeemRequest& req,
                                                     const MemberKeyIssuer& issuer) {
  // A member whose earlier, removed row comes back is not greeted again.
  auto before = h.Count<ChatMember>("server_id IN (SELECT server_id FROM chat_invites WHERE code = ?) AND pubkey = ?",
                                    {std::string(code), req.IdentityPubkey});
  const bool returning = before.ok() && *before > 0;
  auto r = RedeemInviteCore(h, code, req, issuer);
  if (!r.ok()) return r;
  env_.broadcast_roster(r->ServerID);
  const std::vector<std::uint64_t> members = env_.member_users(h, r->ServerID);
  Push(members, "chat-member-joined");
  Push(members, "chat-invites-updated");
  // The system bot's join row, then the greeting of a member who is new
  // here, and for a new member row the "member.joined" hook.
  env_.in_background([this, server = r->ServerID, req, returning] {
    env_.join_leave_row(server, req.IdentityPubkey, true);
    if (returning) return;
    env_.join_greeting(server, req.IdentityPubkey);
    auto m = store_.First<ChatMember>("server_id = ? AND pubkey = ?", {server, req.IdentityPubkey});
    const std::string source = m.ok() && m->Source == "peer" ? "peer" : "guest";
    env_.dispatch_hook(server, "member.joined",
                       {{"memberPubkey", req.IdentityPubkey},
                        {"handle", m.ok() ? m->Handle : req.Handle},
                        {"displayName", req.DisplayName},
                        {"source", source}});
  });
  return r;
}

}  // namespace chat::servers
