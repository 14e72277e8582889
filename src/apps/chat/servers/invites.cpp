#include "apps/chat/servers/invites.hpp"

#include "apps/chat/bots/webhooks.hpp"

#include "apps/chat/moderation/bans.hpp"
#include "apps/chat/identity_crypto.hpp"
#include "apps/chat/ids.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/text.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/roles/store.hpp"
#include "codec/base64.hpp"
#include "crypto/hex.hpp"
#include "enc/enc.hpp"
#include "externalapi/manager.hpp"
#include "global/random.hpp"

namespace chat {

const global::Error kInviteParams = global::Error::New("invalid invite parameters");
const global::Error kInviteNotRevocable = global::Error::New("invite not found or already revoked");
const global::Error kInviteNotFound = global::Error::New("invite not found");
const global::Error kInviteNotValid = global::Error::New("invite not valid");
const global::Error kPubkeyBanned = global::Error::New("pubkey is banned from this server");
const global::Error kAlreadyMember = global::Error::New("pubkey is already a member of this server");
const global::Error kJoiningKeys = global::Error::New("invalid joining keys");
const global::Error kGuestHandle = global::Error::New("guest joins require a handle");

namespace {

using internal::Log;
using internal::Trim;

std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

bool UsedUp(const ChatInvite& inv) { return inv.MaxUses > 0 && inv.Uses >= inv.MaxUses; }

// Undoes a committed redemption whose key could not be issued.
void CompensateFailedRedeem(const db::DB& h, std::uint64_t invite_id, std::uint64_t member_id, bool revived) {
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto undo = revived ? tx.Exec("UPDATE chat_members SET removed_at = ? WHERE id = ?",
                                  {global::Time::Now().UTC(), member_id})
                        : tx.Exec("DELETE FROM chat_members WHERE id = ?", {member_id});
    if (!undo.ok()) return undo.error();
    if (auto r = tx.Exec("DELETE FROM chat_member_roles WHERE member_id = ?", {member_id}); !r.ok()) return r.error();
    auto u = tx.Exec("UPDATE chat_invites SET uses = uses - 1 WHERE id = ? AND uses > 0", {invite_id});
    return u.ok() ? global::Error{} : u.error();
  });
  if (err) Log().Errorf("Failed to compensate failed redemption of invite %d: %v", invite_id, err);
}

}  // namespace

bool InviteIsValid(const ChatInvite& inv, const global::Time& now) { return InviteInvalidReason(inv, now).empty(); }

std::string InviteInvalidReason(const ChatInvite& inv, const global::Time& now) {
  if (inv.RevokedAt) return "revoked";
  const bool expired = inv.ExpiresAt && now.After(*inv.ExpiresAt);
  if (!expired && !UsedUp(inv)) return {};
  // Both expired and used up reports the use limit.
  return UsedUp(inv) ? "max_uses_reached" : "expired";
}

global::Error UpsertMemberProfileDisplayName(const db::DB& h, std::string_view server_id, std::string_view pubkey,
                                             std::string_view name) {
  if (name.empty()) return {};
  const global::Time now = global::Time::Now();
  auto n = h.Exec("UPDATE chat_member_profiles SET display_name = ?, updated_at = ? WHERE server_id = ? AND pubkey = ?",
                  {std::string(name), now, std::string(server_id), std::string(pubkey)});
  if (!n.ok()) return n.error();
  if (*n > 0) return {};
  ChatMemberProfile p{.ServerID = std::string(server_id), .Pubkey = std::string(pubkey),
                      .DisplayName = std::string(name), .CreatedAt = now, .UpdatedAt = now};
  return h.Insert(p);
}

void InviteSummary::Describe(rec::Record<InviteSummary>& r) {
  r.Name("chat.inviteSummary");
  r.Field("Code", &InviteSummary::Code).Json("code");
  r.Field("MaxUses", &InviteSummary::MaxUses).Json("maxUses");
  r.Field("Uses", &InviteSummary::Uses).Json("uses");
  r.Field("ExpiresAt", &InviteSummary::ExpiresAt).Json("expiresAt");
  r.Field("RevokedAt", &InviteSummary::RevokedAt).Json("revokedAt");
  r.Field("Note", &InviteSummary::Note).Json("note");
  r.Field("CreatedBy", &InviteSummary::CreatedBy).Json("createdBy");
  r.Field("CreatedAt", &InviteSummary::CreatedAt).Json("createdAt");
}

InviteSummary SummaryOf(const ChatInvite& inv) {
  InviteSummary s{.Code = inv.Code, .MaxUses = inv.MaxUses, .Uses = inv.Uses, .Note = inv.Note,
                  .CreatedBy = inv.CreatedBy, .CreatedAt = ReplyTime(inv.CreatedAt)};
  if (inv.ExpiresAt) s.ExpiresAt = ReplyTime(*inv.ExpiresAt);
  if (inv.RevokedAt) s.RevokedAt = ReplyTime(*inv.RevokedAt);
  return s;
}

global::Result<std::vector<InviteSummary>> InvitesFor(const db::DB& h, std::string_view server_id) {
  auto rows = h.Find<ChatInvite>("server_id = ?", {std::string(server_id)}, {.order = "created_at DESC, id DESC"});
  if (!rows.ok()) return global::Errorf("load invites: %w", rows.error());
  std::vector<InviteSummary> out;
  out.reserve(rows->size());
  for (const ChatInvite& inv : *rows) out.push_back(SummaryOf(inv));
  return out;
}

global::Result<ChatInvite> CreateInviteCore(const db::DB& h, std::string_view server_id, std::int64_t max_uses,
                                            std::int64_t expires_in_hours, std::string_view note,
                                            std::string_view created_by) {
  if (max_uses < 0 || CodePoints(note) > static_cast<std::size_t>(kInviteNoteMax)) return kInviteParams;
  auto code = global::GenerateRandomString(kInviteCodeLength, kInviteCodeAlphabet);
  if (!code.ok()) return global::Errorf("generate code: %w", code.error());
  const global::Time now = global::Time::Now();
  ChatInvite inv{.Code = *code, .ServerID = std::string(server_id), .MaxUses = max_uses, .Note = std::string(note),
                 .CreatedBy = std::string(created_by), .CreatedAt = now, .UpdatedAt = now};
  if (expires_in_hours > 0) inv.ExpiresAt = now.Add(std::chrono::hours(expires_in_hours));
  if (auto err = h.Insert(inv)) return global::Errorf("create invite: %w", err);
  return inv;
}

global::Error RevokeInviteCore(const db::DB& h, std::string_view server_id, std::string_view code) {
  const global::Time now = global::Time::Now();
  auto n = h.Exec(
      "UPDATE chat_invites SET revoked_at = ?, updated_at = ? WHERE code = ? AND server_id = ? AND revoked_at IS NULL",
      {now, now, std::string(code), std::string(server_id)});
  if (!n.ok()) return n.error();
  return *n == 0 ? kInviteNotRevocable : global::Error{};
}

global::Result<std::uint64_t> OwnerUserIDOn(const db::DB& h, std::string_view server_id) {
  auto server = h.First<ChatServer>("id = ?", {std::string(server_id)});
  if (!server.ok()) return global::Errorf("load server: %w", server.error());
  auto owner = h.First<ChatIdentity>("public_key = ?", {server->OwnerPubkey});
  if (!owner.ok()) return global::Errorf("load owner identity: %w", owner.error());
  return owner->UserID;
}

void RedeemRequest::Describe(rec::Record<RedeemRequest>& r) {
  r.Name("chat.redeemRequest");
  r.Field("IdentityPubkey", &RedeemRequest::IdentityPubkey).Json("identityPubkey").Rules("required");
  r.Field("X25519Pubkey", &RedeemRequest::X25519Pubkey).Json("x25519Pubkey").Rules("required");
  r.Field("Handle", &RedeemRequest::Handle).Json("handle").Rules("max=32");
  r.Field("DisplayName", &RedeemRequest::DisplayName).Json("displayName").Rules("max=100");
  r.Field("AccountName", &RedeemRequest::AccountName).Json("accountName").Rules("max=64");
  r.Field("DMsEnabled", &RedeemRequest::DMsEnabled).Json("dmsEnabled");
  r.Field("FriendReqEnabled", &RedeemRequest::FriendReqEnabled).Json("friendReqEnabled");
  r.Field("Client", &RedeemRequest::Client).Json("client").Rules("max=32");
}

void RedeemedChannel::Describe(rec::Record<RedeemedChannel>& r) {
  r.Name("chat.redeemedChannel");
  r.Field("ID", &RedeemedChannel::ID).Json("id");
  r.Field("Name", &RedeemedChannel::Name).Json("name");
  r.Field("ChannelKeyWrapped", &RedeemedChannel::ChannelKeyWrapped).Json("channelKeyWrapped");
  r.Field("KeyVersion", &RedeemedChannel::KeyVersion).Json("keyVersion");
  r.Field("Type", &RedeemedChannel::Type).Json("type");
}

void RedeemResult::Describe(rec::Record<RedeemResult>& r) {
  r.Name("chat.redeemResult");
  r.Field("ServerID", &RedeemResult::ServerID).Json("serverId");
  r.Field("ServerName", &RedeemResult::ServerName).Json("serverName");
  r.Field("HostURL", &RedeemResult::HostURL).Json("hostUrl");
  r.Field("APIKey", &RedeemResult::APIKey).Json("apiKey");
  r.Field("APISecret", &RedeemResult::APISecret).Json("apiSecret");
  r.Field("Channels", &RedeemResult::Channels).Json("channels");
  r.Field("EveryonePermissions", &RedeemResult::EveryonePermissions).Json("everyonePermissions");
  r.Field("OwnerPubkey", &RedeemResult::OwnerPubkey).Json("ownerPubkey");
}

void ValidateInviteResponse::Describe(rec::Record<ValidateInviteResponse>& r) {
  r.Name("chat.validateInviteResponse");
  r.Field("Valid", &ValidateInviteResponse::Valid).Json("valid");
  r.Field("ServerName", &ValidateInviteResponse::ServerName).Json("serverName");
  r.Field("MemberCount", &ValidateInviteResponse::MemberCount).Json("memberCount");
  r.Field("HostURL", &ValidateInviteResponse::HostURL).Json("hostUrl");
  r.Field("Reason", &ValidateInviteResponse::Reason).Json("reason");
}

std::string MemberKeyName(std::string_view pubkey) {
  return std::string(kMemberKeyPrefix) + std::string(pubkey.substr(0, 16));
}

MemberKeyIssuer GatewayKeyIssuer() {
  MemberKeyIssuer k;
  k.create = [](std::uint64_t owner, std::string_view name) -> global::Result<IssuedKey> {
    auto key = externalapi::GetManager()->Keys().CreateAPIKey(
        {.name = std::string(name),
         .description = "Auto-generated for chat server invite redemption",
         .scopes = std::vector<std::string>(std::begin(kMemberKeyScopes), std::end(kMemberKeyScopes)),
         .user_id = owner,
         .hidden = true});
    if (!key.ok()) return key.error();
    return IssuedKey{key->ID, key->Key, key->Secret};
  };
  k.create_bot = [](std::uint64_t owner, std::string_view name) -> global::Result<IssuedKey> {
    auto key = externalapi::GetManager()->Keys().CreateAPIKey(
        {.name = std::string(name),
         .description = std::string(bots::kBotKeyDescription),
         .scopes = std::vector<std::string>(std::begin(bots::kBotKeyScopes), std::end(bots::kBotKeyScopes)),
         .user_id = owner,
         .hidden = true});
    if (!key.ok()) return key.error();
    return IssuedKey{key->ID, key->Key, key->Secret};
  };
  k.bind = [](std::uint64_t id, std::string_view subject) {
    return externalapi::GetManager()->Keys().SetAPIKeySubject(id, std::string(subject));
  };
  k.remove = [](std::uint64_t id) { return externalapi::GetManager()->Keys().DeleteAPIKey(id); };
  return k;
}

global::Result<RedeemResult> RedeemInviteCore(const db::DB& h, std::string_view code, const RedeemRequest& req,
                                              const MemberKeyIssuer& keys) {
  const bool peer = req.Client == kPeerClient;
  const std::string source = peer ? "peer" : "guest";
  if (!peer && Trim(req.Handle).empty()) return kGuestHandle;
  auto invite = h.First<ChatInvite>("code = ?", {std::string(code)});
  if (!invite.ok()) {
    if (invite.error().Is(global::errs::kNotFound)) return kInviteNotFound;
    return global::Errorf("load invite: %w", invite.error());
  }
  if (!InviteIsValid(*invite, global::Time::Now())) return kInviteNotValid;
  const std::string& server_id = invite->ServerID;
  // The identity key is compared and stored below, so only its canonical
  // text is accepted.
  if (!IsCanonicalEd25519Pubkey(req.IdentityPubkey)) return kJoiningKeys;
  // A banned key is refused before membership is looked at; a blocklist
  // that cannot be read admits nobody.
  auto banned = moderation::IsBanned(h, server_id, req.IdentityPubkey);
  if (!banned.ok()) return global::Errorf("load bans: %w", banned.error());
  if (*banned) return kPubkeyBanned;
  auto active = h.Count<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL",
                                    {server_id, req.IdentityPubkey});
  if (!active.ok()) return global::Errorf("load member: %w", active.error());
  if (*active > 0) return kAlreadyMember;
  auto server = h.First<ChatServer>("id = ?", {server_id});
  if (!server.ok()) return global::Errorf("load server: %w", server.error());
  auto owner = OwnerUserIDOn(h, server_id);
  if (!owner.ok()) return global::Errorf("resolve owner: %w", owner.error());
  std::vector<std::string> role_ids;
  if (!peer) {
    if (auto err = roles::EnsureGuestRole(h, server_id)) return global::Errorf("ensure guest role: %w", err);
    role_ids.push_back(GuestRoleID(server_id));
  }
  auto x25519 = ParseX25519Pubkey(req.X25519Pubkey);
  if (!x25519.ok()) return kJoiningKeys;
  // Kept in the member row, so rosters hand the key to the other members
  // (DMs wrap their key with it) before the member's first registration.
  const std::string x25519_text = IsCanonicalX25519Pubkey(req.X25519Pubkey) ? req.X25519Pubkey : "";

  auto channels = h.Find<ChatChannel>("server_id = ?", {server_id}, {.order = "position ASC, created_at ASC"});
  if (!channels.ok()) return global::Errorf("load channels: %w", channels.error());
  RedeemResult out{.ServerID = server_id, .ServerName = server->Name, .OwnerPubkey = server->OwnerPubkey};
  const auto owner_enc = enc::ForUser(*owner);
  for (const ChatChannel& ch : *channels) {
    auto word = ResolvePermissions(h, role_ids, server_id, "", ch.ID);
    const std::int64_t bits = word.ok() ? *word : EveryonePermissionsFor(h, server_id);
    if ((bits & perm::kViewChannel) == 0) continue;
    auto hex = owner_enc->Decrypt(ch.ChannelKeyEnc);
    std::optional<std::string> raw = hex.ok() ? crypto::HexDecode(*hex) : std::nullopt;
    if (!raw || raw->size() != 32) {
      Log().Errorf("Failed to decrypt channel key for %s: %v", ch.ID,
                   hex.ok() ? global::Error::New("not a 32-byte key") : hex.error());
      continue;
    }
    auto box = SealedBox(*raw, *x25519);
    if (!box.ok()) {
      Log().Errorf("Failed to wrap channel key for %s: %v", ch.ID, box.error());
      continue;
    }
    out.Channels.push_back({ch.ID, ch.Name, codec::Base64Encode(*box, codec::kStdEncoding), ch.KeyVersion,
                            ch.Type == "kb" || ch.Type == "voice" ? ch.Type : "chat"});
  }

  std::uint64_t member_id = 0;
  bool revived = false;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto took = tx.Exec("UPDATE chat_invites SET uses = uses + 1, updated_at = ? WHERE id = ? AND (max_uses = 0 OR "
                        "uses < max_uses)",
                        {global::Time::Now(), invite->ID});
    if (!took.ok()) return took.error();
    if (*took == 0) return kInviteNotValid;
    auto existing = tx.First<ChatMember>("server_id = ? AND pubkey = ?", {server_id, req.IdentityPubkey});
    if (!existing.ok() && !existing.error().Is(global::errs::kNotFound)) return existing.error();
    const global::Time now = global::Time::Now().UTC();
    if (!existing.ok()) {
      ChatMember m{.ServerID = server_id, .Pubkey = req.IdentityPubkey, .X25519Pubkey = x25519_text, .Handle = req.Handle,
                   .AccountName = req.AccountName, .AddedAt = now, .Source = source, .DMDefault = req.DMsEnabled,
                   .FriendReqDefault = req.FriendReqEnabled};
      if (auto e = tx.Insert(m)) return e;
      member_id = m.ID;
    } else {
      member_id = existing->ID;
      revived = true;
      auto u = tx.Exec(
          "UPDATE chat_members SET removed_at = NULL, added_at = ?, handle = ?, account_name = ?, source = ?, "
          "dm_default = ?, friend_req_default = ?, x25519_pubkey = ? WHERE id = ?",
          {now, req.Handle, req.AccountName, source, req.DMsEnabled, req.FriendReqEnabled,
           x25519_text.empty() ? existing->X25519Pubkey : x25519_text, member_id});
      if (!u.ok()) return u.error();
    }
    if (!peer) {
      ChatMemberRole link{.MemberID = member_id, .RoleID = GuestRoleID(server_id), .ServerID = server_id,
                          .CreatedAt = now};
      auto e = tx.Insert(link);
      if (e && !(revived && e.Is(db::kUniqueViolation))) return global::Errorf("assign @guest role: %w", e);
    }
    if (auto e = UpsertMemberProfileDisplayName(tx, server_id, req.IdentityPubkey, req.DisplayName)) {
      return global::Errorf("seed member display name: %w", e);
    }
    return {};
  });
  if (err) {
    if (err.Is(kInviteNotValid)) return kInviteNotValid;
    return global::Errorf("process redemption: %w", err);
  }

  IssuedKey issued;
  if (keys.create) {
    auto key = keys.create(*owner, MemberKeyName(req.IdentityPubkey));
    if (!key.ok()) {
      CompensateFailedRedeem(h, invite->ID, member_id, revived);
      return global::Errorf("create relay API key: %w", key.error());
    }
    if (auto e = keys.bind(key->ID, req.IdentityPubkey)) {
      if (auto d = keys.remove(key->ID)) Log().Errorf("Failed to delete unbound member key %d: %v", key->ID, d);
      CompensateFailedRedeem(h, invite->ID, member_id, revived);
      return global::Errorf("bind relay API key: %w", e);
    }
    issued = std::move(*key);
  }
  Log().Infof("Invite %s redeemed by %s for server %s", std::string(code), req.IdentityPubkey, server_id);
  out.APIKey = issued.Key;
  out.APISecret = issued.Secret;
  out.EveryonePermissions = EveryonePermissionsFor(h, server_id);
  return out;
}

}  // namespace chat
