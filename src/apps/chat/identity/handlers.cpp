// The identity routes: read, create, regenerate behind a second factor, set
// the handle and the two account-wide switches.
#include <optional>

#include "apps/chat/identity.hpp"
#include "apps/chat/identity/room.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/records.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"
#include "global/resp.hpp"
#include "user/twofa.hpp"

namespace chat::identity {
namespace {

using internal::Log;

struct GetIdentityResponse {
  std::string PublicKey, X25519PublicKey, Handle, AccountName;
  bool HasPrivateKey = false;
  std::string AvatarURL;
  bool DMsEnabled = false, FriendReqEnabled = false;
  static void Describe(rec::Record<GetIdentityResponse>& r) {
    r.Name("chat.getIdentityResponse");
    r.Field("PublicKey", &GetIdentityResponse::PublicKey).Json("publicKey");
    r.Field("X25519PublicKey", &GetIdentityResponse::X25519PublicKey).Json("x25519PublicKey");
    r.Field("Handle", &GetIdentityResponse::Handle).Json("handle");
    r.Field("AccountName", &GetIdentityResponse::AccountName).Json("accountName");
    r.Field("HasPrivateKey", &GetIdentityResponse::HasPrivateKey).Json("hasPrivateKey");
    r.Field("AvatarURL", &GetIdentityResponse::AvatarURL).Json("avatarUrl");
    r.Field("DMsEnabled", &GetIdentityResponse::DMsEnabled).Json("dmsEnabled");
    r.Field("FriendReqEnabled", &GetIdentityResponse::FriendReqEnabled).Json("friendReqEnabled");
  }
};

struct IdentityResponse {
  std::string PublicKey, X25519PublicKey, Handle;
  static void Describe(rec::Record<IdentityResponse>& r) {
    r.Name("chat.identityResponse");
    r.Field("PublicKey", &IdentityResponse::PublicKey).Json("publicKey");
    r.Field("X25519PublicKey", &IdentityResponse::X25519PublicKey).Json("x25519PublicKey");
    r.Field("Handle", &IdentityResponse::Handle).Json("handle");
  }
};

IdentityResponse ResponseOf(const ChatIdentity& row) { return {row.PublicKey, row.X25519PublicKey, row.Handle}; }

struct CreateIdentityBody {
  std::string Handle;
  static void Describe(rec::Record<CreateIdentityBody>& r) {
    r.Field("Handle", &CreateIdentityBody::Handle).Json("handle").Rules("max=32");
  }
};

struct RegenerateBody {
  std::string Code;
  static void Describe(rec::Record<RegenerateBody>& r) {
    r.Field("Code", &RegenerateBody::Code).Json("code").Rules("required");
  }
};

struct HandleBody {
  std::string Handle;
  static void Describe(rec::Record<HandleBody>& r) {
    r.Field("Handle", &HandleBody::Handle).Json("handle").Rules("required,min=1,max=32");
  }
};

struct SwitchBody {
  bool Enabled = false;
  static void Describe(rec::Record<SwitchBody>& r) { r.Field("Enabled", &SwitchBody::Enabled).Json("enabled"); }
};

}  // namespace

void Room::GetIdentity(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  GetIdentityResponse out;
  out.AccountName = AccountName(uid);
  auto row = store_.WithContext(c.Context()).First<ChatIdentity>("user_id = ?", {uid});
  if (!row.ok()) {
    if (row.error().Is(global::errs::kNotFound)) return global::ReplyOK(c, out);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", row.error());
  }
  out.PublicKey = row->PublicKey;
  out.X25519PublicKey = row->X25519PublicKey;
  out.Handle = row->Handle;
  out.HasPrivateKey = !row->PrivateKeysEnc.empty();
  if (!row->Avatar.empty()) out.AvatarURL = "/api/chat/identity/avatar/" + row->Avatar;
  out.DMsEnabled = row->DMsEnabled.value_or(true);
  out.FriendReqEnabled = row->FriendReqEnabled.value_or(true);
  global::ReplyOK(c, out);
}

void Room::CreateIdentity(web::Ctx& c) {
  CreateIdentityBody body;
  if (!global::ReadJSON(c, body)) return;
  auto row = CreateIdentityForUser(store_.WithContext(c.Context()), externalapi::CallerUserID(c), body.Handle);
  if (!row.ok()) {
    if (row.error().Is(db::kUniqueViolation)) return internal::FailNull(c, global::kCodeAlreadyExists);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create identity", row.error());
  }
  global::ReplyOK(c, ResponseOf(*row));
}

void Room::RegenerateIdentity(web::Ctx& c) {
  RegenerateBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  // Replacing the keys cuts the identity off from every server it holds:
  // only a second factor may ask for it.
  if (!user::Is2FAEnabled(uid)) return internal::Refuse(c);
  user::CodeCheck check = user::VerifyCode(uid, body.Code);
  if (check.err) {
    global::ReplyWith(*check.err, c);
    return;
  }
  if (!check.valid) return internal::FailNull(c, global::kCodeWrongCredentials);
  auto row = ReplaceIdentityForUser(store_.WithContext(c.Context()), uid, "");
  if (!row.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to regenerate identity", row.error());
  global::ReplyOK(c, ResponseOf(*row));
}

void Room::SetHandle(web::Ctx& c) {
  HandleBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store_.WithContext(c.Context());
  auto row = h.First<ChatIdentity>("user_id = ?", {externalapi::CallerUserID(c)});
  if (!row.ok()) {
    if (row.error().Is(global::errs::kNotFound)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load identity", row.error());
  }
  row->Handle = body.Handle;
  row->UpdatedAt = global::Time::Now();
  if (auto n = h.Update(*row); !n.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to save handle", n.error());
  }
  // The identity's live member rows show the new handle; failures here do
  // not undo the change.
  if (auto n = h.Exec("UPDATE chat_members SET handle = ? WHERE pubkey = ? AND removed_at IS NULL",
                      {row->Handle, row->PublicKey});
      !n.ok()) {
    Log().Warnf("handle propagation for user %d: %v", row->UserID, n.error());
  }
  if (auto n = h.Exec("UPDATE chat_dm_conversations SET peer_handle = ? WHERE peer_pubkey = ?",
                      {row->Handle, row->PublicKey});
      !n.ok()) {
    Log().Warnf("handle propagation to conversations for user %d: %v", row->UserID, n.error());
  }
  PropagateHandle(h, row->UserID, row->PublicKey);
  global::ReplyOK(c);
}

void Room::PropagateHandle(const db::DB& h, std::uint64_t user_id, const std::string& pubkey) {
  auto servers = h.Find<ChatServer>(
      "id IN (SELECT server_id FROM chat_members WHERE pubkey = ? AND removed_at IS NULL)", {pubkey});
  if (!servers.ok()) {
    Log().Warnf("handle propagation for user %d: %v", user_id, servers.error());
    return;
  }
  for (const ChatServer& s : *servers) {
    if (s.HostURL.empty()) {
      // Local members and relay peers learn the handle with the presence.
      env_.announce_presence(s.ID, pubkey);
      continue;
    }
    // The host takes a member's handle from its registration, so the
    // relay client registers afresh.
    env_.register_again(user_id, s.ID);
  }
}

namespace {

void SetSwitch(web::Ctx& c, const db::DB& store, std::optional<bool> ChatIdentity::*field, const char* failure) {
  SwitchBody body;
  if (!global::ReadJSON(c, body)) return;
  const db::DB h = store.WithContext(c.Context());
  auto row = h.First<ChatIdentity>("user_id = ?", {externalapi::CallerUserID(c)});
  if (!row.ok()) return internal::NotFound(c);
  (*row).*field = body.Enabled;
  row->UpdatedAt = global::Time::Now();
  if (auto n = h.Update(*row); !n.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, failure, n.error());
  global::ReplyOK(c);
}

}  // namespace

void Room::SetDMsEnabled(web::Ctx& c) {
  SetSwitch(c, store_, &ChatIdentity::DMsEnabled, "Failed to save DM setting");
}

void Room::SetFriendReqEnabled(web::Ctx& c) {
  SetSwitch(c, store_, &ChatIdentity::FriendReqEnabled, "Failed to save friend-request setting");
}

}  // namespace chat::identity
