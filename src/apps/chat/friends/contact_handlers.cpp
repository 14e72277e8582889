// Contact invites: two identities that share no server become friends
// through a code. The redeemer's instance sends a claim signed by the
// redeemer's identity to the inviter's instance, which records a pending
// request under the server id "contact"; the redeemer answers with a second
// signed claim, and either side tears the pair down with a third. Each side
// keeps an anchor saying where the other side's instance lives.
//
// A claim holds when its Ed25519 signature over the fields joined with ":"
// verifies, its time is within five minutes of this clock, and its
// signature was not seen here in the last ten minutes. The address a claim
// names for its instance is taken only as a bare http(s) origin, and every
// call to another instance keeps to public addresses.
#include <chrono>
#include <mutex>

#include "apps/chat/dm/pairs.hpp"
#include "apps/chat/friends/cards.hpp"
#include "apps/chat/friends/claims.hpp"
#include "apps/chat/friends/friends.hpp"
#include "apps/chat/friends/room.hpp"
#include "apps/chat/friends/store.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/records.hpp"
#include "crypto/ed25519.hpp"
#include "crypto/hex.hpp"
#include "externalapi/caller.hpp"
#include "global/random.hpp"
#include "global/readjson.hpp"
#include "httpclient/client.hpp"
#include "ws/ws.hpp"

namespace chat::friends {
namespace {

using internal::Log;

constexpr auto kCallTimeout = std::chrono::seconds(15);
constexpr std::size_t kReplyCap = 64 * 1024;
constexpr int kCodeLength = 12;
constexpr const char* kCodeAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

struct CreateContactInviteBody {
  int MaxUses = 0;
  int ExpiresInHours = 0;
  static void Describe(rec::Record<CreateContactInviteBody>& r) {
    r.Name("chat.createContactInviteRequest");
    r.Field("MaxUses", &CreateContactInviteBody::MaxUses).Json("maxUses");
    r.Field("ExpiresInHours", &CreateContactInviteBody::ExpiresInHours).Json("expiresInHours");
  }
};

struct ContactInviteActionBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<ContactInviteActionBody>& r) {
    r.Name("chat.contactInviteActionRequest");
    r.Field("ID", &ContactInviteActionBody::ID).Json("id").Rules("required");
  }
};

struct RedeemContactInviteBody {
  std::string URL, Origin;
  static void Describe(rec::Record<RedeemContactInviteBody>& r) {
    r.Name("chat.redeemContactInviteRequest");
    r.Field("URL", &RedeemContactInviteBody::URL).Json("url").Rules("required");
    r.Field("Origin", &RedeemContactInviteBody::Origin).Json("origin");
  }
};

struct ContactRedeemClaim {
  std::string Pubkey, Handle, Origin, Sig;
  std::int64_t Ts = 0;
  static void Describe(rec::Record<ContactRedeemClaim>& r) {
    r.Name("chat.contactRedeemRequest");
    r.Field("Pubkey", &ContactRedeemClaim::Pubkey).Json("pubkey").Rules("required");
    r.Field("Handle", &ContactRedeemClaim::Handle).Json("handle");
    r.Field("Origin", &ContactRedeemClaim::Origin).Json("origin");
    r.Field("Sig", &ContactRedeemClaim::Sig).Json("sig").Rules("required");
    r.Field("Ts", &ContactRedeemClaim::Ts).Json("ts").Rules("required");
  }
};

struct ContactRespondClaim {
  std::string CreatorPubkey, Pubkey, Action, Sig;
  std::int64_t Ts = 0;
  static void Describe(rec::Record<ContactRespondClaim>& r) {
    r.Name("chat.contactRespondRequest");
    r.Field("CreatorPubkey", &ContactRespondClaim::CreatorPubkey).Json("creatorPubkey").Rules("required");
    r.Field("Pubkey", &ContactRespondClaim::Pubkey).Json("pubkey").Rules("required");
    r.Field("Action", &ContactRespondClaim::Action).Json("action").Rules("required,oneof=accept deny");
    r.Field("Sig", &ContactRespondClaim::Sig).Json("sig").Rules("required");
    r.Field("Ts", &ContactRespondClaim::Ts).Json("ts").Rules("required");
  }
};

struct ContactRemoveClaim {
  std::string Pubkey, PeerPubkey, Sig;
  std::int64_t Ts = 0;
  static void Describe(rec::Record<ContactRemoveClaim>& r) {
    r.Name("chat.contactRemoveRequest");
    r.Field("Pubkey", &ContactRemoveClaim::Pubkey).Json("pubkey").Rules("required");
    r.Field("PeerPubkey", &ContactRemoveClaim::PeerPubkey).Json("peerPubkey").Rules("required");
    r.Field("Sig", &ContactRemoveClaim::Sig).Json("sig").Rules("required");
    r.Field("Ts", &ContactRemoveClaim::Ts).Json("ts").Rules("required");
  }
};

struct RedeemAnswer {
  std::string RequestID, InviterPubkey, InviterHandle, InviterDisplayName;
  static void Describe(rec::Record<RedeemAnswer>& r) {
    r.Name("chat.contactRedeemAnswer");
    r.Field("RequestID", &RedeemAnswer::RequestID).Json("requestId");
    r.Field("InviterPubkey", &RedeemAnswer::InviterPubkey).Json("inviterPubkey");
    r.Field("InviterHandle", &RedeemAnswer::InviterHandle).Json("inviterHandle");
    r.Field("InviterDisplayName", &RedeemAnswer::InviterDisplayName).Json("inviterDisplayName").OmitEmpty();
  }
};

void Sentence(web::Ctx& c, const std::string& s) { c.SendJSON(global::FailBody(global::kCodeInvalidInput, s)); }

std::string ContactRequestID(const std::string& inviter, const std::string& redeemer) {
  return FriendRequestID("contact", inviter, redeemer);
}

std::int64_t UnixNow() { return global::Time::Now().Unix(); }

std::string Sign(const KeySet& keys, const std::string& message) {
  return crypto::HexEncode(crypto::Ed25519Sign(std::string_view(keys.ed25519_private).substr(0, crypto::kEd25519PrivateKeySize), message));
}

// Whether the invite can still be redeemed at `now`.
bool InviteValid(const ChatContactInvite& inv, global::Time now) {
  if (inv.RevokedAt) return false;
  if (inv.ExpiresAt && now.After(*inv.ExpiresAt)) return false;
  return inv.MaxUses <= 0 || inv.Uses < inv.MaxUses;
}

// The reply of another instance's contact endpoint: its data object, or its
// sentence as the error.
global::Result<json::Value> PostContactJSON(const std::string& base, const std::string& path, const json::Value& body) {
  httpclient::StdHTTPClient client({.timeout = kCallTimeout,
                                    .connect_timeout = kCallTimeout,
                                    .follow_redirects = false,
                                    .max_response_bytes = kReplyCap,
                                    .public_addresses_only = true});
  httpclient::HTTPRequest r{.method = "POST", .url = base + "/extapi/chat/v1" + path, .body = json::Dump(body)};
  r.headers.Set("Content-Type", "application/json");
  auto resp = client.Send(std::move(r));
  if (!resp.ok()) return global::Errorf("contact request failed: %w", resp.error());
  auto envelope = json::Parse(resp->body);
  if (!envelope.ok()) return global::Errorf("parse contact response: %w", envelope.error());
  if (!envelope->is_object() || !envelope->contains("result") || !(*envelope)["result"].is_boolean()) {
    return global::Errorf("parse contact response: %s", "not a reply envelope");
  }
  const json::Value data = json::ValueOr(*envelope, "data", json::Value());
  if ((*envelope)["result"].get<bool>()) return data.is_object() ? data : json::Value::object();
  std::string sentence = json::StringOr(*envelope, "msg");
  if (sentence.empty() && data.is_string()) sentence = data.get<std::string>();
  if (sentence.empty()) {
    Log().Warnf("contact call %s answered %d: %s", path, resp->status_code, resp->body.substr(0, 300));
    sentence = "contact request rejected";
  }
  return global::Error::New(sentence);
}

}  // namespace

void Room::CreateContactInvite(web::Ctx& c) {
  CreateContactInviteBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string me = env_.identity_pubkey(store_, externalapi::CallerUserID(c));
  if (me.empty()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity");
  if (body.MaxUses < 0 || body.ExpiresInHours < 0 || body.ExpiresInHours > kContactInviteMaxHours) {
    return Sentence(c, "Invalid invite parameters.");
  }
  const global::Time now = global::Time::Now().UTC();
  // The count and the insert go together, so parallel creates keep the cap.
  std::lock_guard lock(contact_create_mu_);
  auto live = store_.Count<ChatContactInvite>(
      "created_by = ? AND revoked_at IS NULL AND (expires_at IS NULL OR expires_at > ?) AND (max_uses = 0 OR uses < "
      "max_uses)",
      {me, now});
  if (!live.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create contact invite", live.error());
  if (*live >= kLiveContactInvites) return Sentence(c, "Revoke an invite before creating a new one.");
  auto code = global::GenerateRandomString(kCodeLength, kCodeAlphabet);
  if (!code.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to generate invite code", code.error());
  ChatContactInvite row{.Code = *code, .MaxUses = body.MaxUses, .CreatedBy = me, .CreatedAt = now, .UpdatedAt = now};
  if (body.ExpiresInHours > 0) row.ExpiresAt = now.Add(std::chrono::hours(body.ExpiresInHours));
  if (auto err = store_.Insert(row)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create contact invite", err);
  }
  global::ReplyOK(c, row);
}

void Room::ListContactInvites(web::Ctx& c) {
  const std::string me = env_.identity_pubkey(store_, externalapi::CallerUserID(c));
  if (me.empty()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity");
  auto rows = store_.Find<ChatContactInvite>("created_by = ?", {me}, {.order = "created_at DESC, id DESC"});
  if (!rows.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list contact invites", rows.error());
  }
  global::ReplyOK(c, *rows);
}

void Room::RevokeContactInvite(web::Ctx& c) {
  ContactInviteActionBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::string me = env_.identity_pubkey(store_, externalapi::CallerUserID(c));
  if (me.empty()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity");
  const global::Time now = global::Time::Now().UTC();
  auto n = store_.Exec("UPDATE chat_contact_invites SET revoked_at = ?, updated_at = ? WHERE id = ? AND created_by = ? "
                       "AND revoked_at IS NULL",
                       {now, now, body.ID, me});
  if (!n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to revoke contact invite", n.error());
  if (*n == 0) return internal::NotFound(c);
  global::ReplyOK(c);
}

void Room::RedeemContactInvite(web::Ctx& c) {
  RedeemContactInviteBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  auto identity = env_.identity(store_, uid);
  if (!identity.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", identity.error());
  }
  if (!body.Origin.empty() && !ContactOriginAcceptable(body.Origin)) {
    return Sentence(c, "The origin must be an http or https address without a path.");
  }
  auto link = env_.read_invite_link(body.URL);
  if (!link || link->base.empty() || !ContactOriginAcceptable(link->base)) {
    return Sentence(c, "That doesn't look like an invite link.");
  }
  const std::string me = identity->row.PublicKey;
  const std::int64_t ts = UnixNow();
  const std::string message = "chat-contact-redeem:" + link->code + ":" + me + ":" + std::to_string(ts);
  auto reply = PostContactJSON(link->base, "/contact-invite/" + link->code + "/redeem",
                               {{"pubkey", me},
                                {"handle", identity->row.Handle},
                                {"origin", body.Origin},
                                {"sig", Sign(identity->keys, message)},
                                {"ts", ts}});
  if (!reply.ok()) return Sentence(c, reply.error().Text());
  RedeemAnswer out{.RequestID = json::StringOr(*reply, "requestId"),
                   .InviterPubkey = json::StringOr(*reply, "inviterPubkey"),
                   .InviterHandle = json::StringOr(*reply, "inviterHandle")};
  if (out.RequestID.empty() || out.InviterPubkey.empty() || out.RequestID != ContactRequestID(out.InviterPubkey, me)) {
    return Sentence(c, "Invite response was incomplete.");
  }
  const global::Time now = global::Time::Now().UTC();
  if (auto n = store_.Count<ChatFriendRequest>("id = ?", {out.RequestID}); n.ok() && *n == 0) {
    ChatFriendRequest row{.ID = out.RequestID, .ServerID = "contact", .InitiatorPubkey = out.InviterPubkey,
                          .RecipientPubkey = me, .Status = "pending", .CreatedAt = now, .UpdatedAt = now};
    (void)store_.Insert(row);
  }
  StoreContactAnchor(store_, out.InviterPubkey, link->base, out.InviterHandle, true);
  (void)ws::UserMsg{.UserIDs = {uid},
                    .Event = "chat-friend-request",
                    .Data = {{"requestId", out.RequestID},
                             {"pubkey", out.InviterPubkey},
                             {"handle", out.InviterHandle},
                             {"sharedServers", json::Value::array()}}}
      .Send();
  global::ReplyOK(c, out);
}

void Room::RedeemContactInvitePublic(web::Ctx& c) {
  ContactRedeemClaim claim;
  if (!global::ReadJSON(c, claim)) return;
  const std::string code(c.Param("code"));
  const std::string message = "chat-contact-redeem:" + code + ":" + claim.Pubkey + ":" + std::to_string(claim.Ts);
  if (!ContactClaimHolds(claim.Pubkey, claim.Ts, claim.Sig, message, UnixNow()) || !contact_claims_.Fresh(claim.Sig)) {
    return Sentence(c, "Contact invite claim failed verification.");
  }
  if (!claim.Origin.empty() && !ContactOriginAcceptable(claim.Origin)) {
    return Sentence(c, "The origin must be an http or https address without a path.");
  }
  auto out = RedeemContactInviteCore(code, claim.Pubkey, claim.Handle, claim.Origin);
  if (!out.ok()) return Sentence(c, out.error().Text());
  global::ReplyOK(c, *out);
}

global::Result<json::Value> Room::RedeemContactInviteCore(const std::string& code, const std::string& redeemer,
                                                          const std::string& handle, const std::string& origin) {
  auto inv = store_.First<ChatContactInvite>("code = ?", {code});
  if (!inv.ok()) return global::Error::New("No such contact invite.");
  const global::Time now = global::Time::Now().UTC();
  if (!InviteValid(*inv, now)) return global::Error::New("This contact invite is no longer valid.");
  const std::string creator = inv->CreatedBy;
  if (redeemer == creator) return global::Error::New("You can't add yourself.");
  if (dm::Friends(store_, creator, redeemer)) return global::Error::New("You are already friends.");
  auto identity = store_.First<ChatIdentity>("public_key = ?", {creator});
  if (!identity.ok()) return global::Error::New("This contact invite is no longer available.");
  if (!identity->FriendReqEnabled.value_or(true)) return global::Error::New("This member isn't accepting friend requests.");
  const std::string id = ContactRequestID(creator, redeemer);
  const json::Value answer = rec::ToValue(RedeemAnswer{.RequestID = id, .InviterPubkey = creator,
                                                      .InviterHandle = identity->Handle,
                                                      .InviterDisplayName = identity->Handle});
  if (auto existing = store_.First<ChatFriendRequest>("id = ?", {id}); existing.ok()) {
    if (existing->Status == "denied") return global::Error::New("You declined this friend request before.");
    if (existing->Status == "pending") return answer;
  }
  // A use is taken before the request is written, in one conditional
  // statement, so parallel redeems never pass the invite's limit.
  auto taken = store_.Exec("UPDATE chat_contact_invites SET uses = uses + 1, updated_at = ? WHERE id = ? AND revoked_at "
                           "IS NULL AND (max_uses <= 0 OR uses < max_uses)",
                           {now, inv->ID});
  if (!taken.ok()) return global::Error::New("Failed to record the friend request.");
  if (*taken == 0) return global::Error::New("This contact invite is no longer valid.");
  ChatFriendRequest row{.ID = id, .ServerID = "contact", .InitiatorPubkey = creator, .RecipientPubkey = redeemer,
                        .Status = "pending", .CreatedAt = now, .UpdatedAt = now};
  if (auto err = store_.Insert(row)) {
    // The same pair redeemed at once: its request stands, the use goes back.
    (void)store_.Exec("UPDATE chat_contact_invites SET uses = uses - 1 WHERE id = ? AND uses > 0", {inv->ID});
    if (auto n = store_.Count<ChatFriendRequest>("id = ?", {id}); n.ok() && *n > 0) return answer;
    return global::Error::New("Failed to record the friend request.");
  }
  StoreContactAnchor(store_, redeemer, origin, handle, false);
  env_.push(creator, "chat-friend-request-result",
                      {{"status", "created"},
                       {"initiatorPubkey", creator},
                       {"recipientPubkey", redeemer},
                       {"recipientHandle", handle}});
  return answer;
}

global::Error Room::ForwardContactRespond(const KeySet& keys, const std::string& me, const std::string& status,
                                          const ChatFriendRequest& req) {
  auto anchor = store_.First<ChatContactAnchor>("peer_pubkey = ?", {req.InitiatorPubkey});
  if (!anchor.ok() || anchor->Origin.empty()) return global::Error::New("The inviter's instance is unknown.");
  const std::string action = status == "denied" ? "deny" : "accept";
  const std::int64_t ts = UnixNow();
  const std::string message =
      "chat-contact-respond:" + req.InitiatorPubkey + ":" + me + ":" + action + ":" + std::to_string(ts);
  auto reply = PostContactJSON(anchor->Origin, "/contact/respond",
                               {{"creatorPubkey", req.InitiatorPubkey},
                                {"pubkey", me},
                                {"action", action},
                                {"sig", Sign(keys, message)},
                                {"ts", ts}});
  if (!reply.ok()) return reply.error();
  std::string outcome = json::StringOr(*reply, "status");
  if (outcome.empty()) outcome = status;
  const global::Time now = global::Time::Now().UTC();
  if (outcome == "denied") {
    (void)store_.Exec("UPDATE chat_friend_requests SET status = ?, updated_at = ? WHERE id = ? AND status = ?",
                      {"denied", now, req.ID, "pending"});
  } else if (outcome == "accepted") {
    (void)store_.Exec("DELETE FROM chat_friend_requests WHERE id = ?", {req.ID});
    const bool ordered = req.InitiatorPubkey < me;
    const std::string a = ordered ? req.InitiatorPubkey : me, b = ordered ? me : req.InitiatorPubkey;
    if (auto n = store_.Count<ChatFriendship>("server_id = ? AND a_pubkey = ? AND b_pubkey = ?", {"contact", a, b});
        n.ok() && *n == 0) {
      ChatFriendship row{.ServerID = "contact", .APubkey = a, .BPubkey = b, .CreatedAt = now};
      (void)store_.Insert(row);
    }
  }
  return {};
}

void Room::RespondContactPublic(web::Ctx& c) {
  ContactRespondClaim claim;
  if (!global::ReadJSON(c, claim)) return;
  const std::string message = "chat-contact-respond:" + claim.CreatorPubkey + ":" + claim.Pubkey + ":" + claim.Action +
                              ":" + std::to_string(claim.Ts);
  if (!ContactClaimHolds(claim.Pubkey, claim.Ts, claim.Sig, message, UnixNow()) || !contact_claims_.Fresh(claim.Sig)) {
    return Sentence(c, "Contact response failed verification.");
  }
  auto r = ResolveFriendRequest(ContactRequestID(claim.CreatorPubkey, claim.Pubkey),
                                          claim.Action == "deny" ? "denied" : "accepted", claim.Pubkey);
  if (!r.ok()) return Sentence(c, r.error().Text());
  global::ReplyOK(c, json::Value{{"status", r->Status}});
}

void Room::ForwardContactRemove(const KeySet& keys, const std::string& me, const std::string& peer) {
  auto anchor = store_.First<ChatContactAnchor>("peer_pubkey = ?", {peer});
  if (!anchor.ok()) return;
  if (!anchor->Origin.empty()) {
    const std::int64_t ts = UnixNow();
    const std::string message = "chat-contact-remove:" + me + ":" + peer + ":" + std::to_string(ts);
    auto reply = PostContactJSON(anchor->Origin, "/contact/remove",
                                 {{"pubkey", me}, {"peerPubkey", peer}, {"sig", Sign(keys, message)}, {"ts", ts}});
    if (!reply.ok()) Log().Warnf("contact removal at %s: %v", anchor->Origin, reply.error());
  }
  (void)store_.Exec("DELETE FROM chat_contact_anchors WHERE peer_pubkey = ?", {peer});
}

void Room::RemoveContactPublic(web::Ctx& c) {
  ContactRemoveClaim claim;
  if (!global::ReadJSON(c, claim)) return;
  const std::string message =
      "chat-contact-remove:" + claim.Pubkey + ":" + claim.PeerPubkey + ":" + std::to_string(claim.Ts);
  if (!ContactClaimHolds(claim.Pubkey, claim.Ts, claim.Sig, message, UnixNow()) || !contact_claims_.Fresh(claim.Sig)) {
    return Sentence(c, "Contact removal failed verification.");
  }
  const std::string& a = claim.Pubkey;
  const std::string& b = claim.PeerPubkey;
  (void)store_.Exec("DELETE FROM chat_friendships WHERE server_id = ? AND ((a_pubkey = ? AND b_pubkey = ?) OR (a_pubkey "
                    "= ? AND b_pubkey = ?))",
                    {"contact", a, b, b, a});
  if (auto open = store_.Find<ChatFriendRequest>(
          "(initiator_pubkey = ? AND recipient_pubkey = ?) OR (initiator_pubkey = ? AND recipient_pubkey = ?)",
          {a, b, b, a});
      open.ok()) {
    for (const ChatFriendRequest& r : *open) DismissFriendRequestCard(r.ID);
  }
  (void)store_.Exec("DELETE FROM chat_friend_requests WHERE (initiator_pubkey = ? AND recipient_pubkey = ?) OR "
                    "(initiator_pubkey = ? AND recipient_pubkey = ?)",
                    {a, b, b, a});
  (void)store_.Exec("DELETE FROM chat_contact_anchors WHERE peer_pubkey IN (?, ?)", {a, b});
  env_.in_background([this, a, b] { NotifyFriendRequestResult("", "", a, b, "removed"); });
  global::ReplyOK(c);
}

}  // namespace chat::friends
