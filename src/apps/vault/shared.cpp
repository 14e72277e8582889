// The sharing handlers: members, invitations in two steps, revocation,
// leaving, the member policy, a member's sensitive tier and the user
// lookup an owner invites by.

#include "apps/vault/internal/store.hpp"
#include "apps/vault/vault.hpp"
#include "crypto/compare.hpp"
#include "crypto/digest.hpp"
#include "db/store.hpp"
#include "global/readjson.hpp"
#include "user/user.hpp"

namespace vault {
namespace {

using internal::Log;

struct VaultBody {
  std::uint64_t VaultID = 0;
  static void Describe(rec::Record<VaultBody>& r) {
    r.Name("vault.vaultBody");
    r.Field("VaultID", &VaultBody::VaultID).Json("vaultId").Rules("required");
  }
};

struct InviteBody {
  std::uint64_t VaultID = 0;
  std::uint64_t InviteeUserID = 0;
  std::string InviteCodeHash;
  std::string WrappedVaultKeyInvite;
  static void Describe(rec::Record<InviteBody>& r) {
    r.Name("vault.inviteBody");
    r.Field("VaultID", &InviteBody::VaultID).Json("vaultId").Rules("required");
    r.Field("InviteeUserID", &InviteBody::InviteeUserID).Json("inviteeUserId").Rules("required");
    r.Field("InviteCodeHash", &InviteBody::InviteCodeHash).Json("inviteCodeHash").Rules("required");
    r.Field("WrappedVaultKeyInvite", &InviteBody::WrappedVaultKeyInvite)
        .Json("wrappedVaultKeyInvite")
        .Rules("required");
  }
};

struct InviteReply {
  std::uint64_t VaultID = 0;
  std::uint64_t UserID = 0;
  std::string Status;
  static void Describe(rec::Record<InviteReply>& r) {
    r.Name("vault.inviteReply");
    r.Field("VaultID", &InviteReply::VaultID).Json("vaultId");
    r.Field("UserID", &InviteReply::UserID).Json("userId");
    r.Field("Status", &InviteReply::Status).Json("status");
  }
};

struct AcceptBody {
  std::uint64_t VaultID = 0;
  std::string InviteCode;
  std::optional<std::string> KdfSalt;
  json::Raw KdfParams;
  std::string Verifier;
  std::string WrappedVaultKey;
  std::string RecoveryVerifier;
  std::string WrappedVaultKeyByRecovery;
  static void Describe(rec::Record<AcceptBody>& r) {
    r.Name("vault.acceptBody");
    r.Field("VaultID", &AcceptBody::VaultID).Json("vaultId");
    r.Field("InviteCode", &AcceptBody::InviteCode).Json("inviteCode").Rules("required");
    r.Field("KdfSalt", &AcceptBody::KdfSalt).Json("kdfSalt");
    r.Field("KdfParams", &AcceptBody::KdfParams).Json("kdfParams");
    r.Field("Verifier", &AcceptBody::Verifier).Json("verifier");
    r.Field("WrappedVaultKey", &AcceptBody::WrappedVaultKey).Json("wrappedVaultKey");
    r.Field("RecoveryVerifier", &AcceptBody::RecoveryVerifier).Json("recoveryVerifier");
    r.Field("WrappedVaultKeyByRecovery", &AcceptBody::WrappedVaultKeyByRecovery).Json("wrappedVaultKeyByRecovery");
  }
};

// The first step's answer: what the invitee needs to unwrap the vault key.
struct InviteDetails {
  std::uint64_t VaultID = 0;
  std::string VaultName;
  std::string WrappedVaultKeyInvite;
  static void Describe(rec::Record<InviteDetails>& r) {
    r.Name("vault.inviteDetails");
    r.Field("VaultID", &InviteDetails::VaultID).Json("vaultId");
    r.Field("VaultName", &InviteDetails::VaultName).Json("vaultName");
    r.Field("WrappedVaultKeyInvite", &InviteDetails::WrappedVaultKeyInvite).Json("wrappedVaultKeyInvite");
  }
};

struct AcceptReply {
  std::uint64_t VaultID = 0;
  std::string Status;
  static void Describe(rec::Record<AcceptReply>& r) {
    r.Name("vault.acceptReply");
    r.Field("VaultID", &AcceptReply::VaultID).Json("vaultId");
    r.Field("Status", &AcceptReply::Status).Json("status");
  }
};

struct RevokeBody {
  std::uint64_t VaultID = 0;
  std::uint64_t UserID = 0;
  static void Describe(rec::Record<RevokeBody>& r) {
    r.Name("vault.revokeBody");
    r.Field("VaultID", &RevokeBody::VaultID).Json("vaultId").Rules("required");
    r.Field("UserID", &RevokeBody::UserID).Json("userId").Rules("required");
  }
};

struct PolicyBody {
  std::uint64_t VaultID = 0;
  bool AllowMemberSensitive = false;
  static void Describe(rec::Record<PolicyBody>& r) {
    r.Name("vault.policyBody");
    r.Field("VaultID", &PolicyBody::VaultID).Json("vaultId").Rules("required");
    r.Field("AllowMemberSensitive", &PolicyBody::AllowMemberSensitive).Json("allowMemberSensitive");
  }
};

struct PolicyReply {
  bool AllowMemberSensitive = false;
  static void Describe(rec::Record<PolicyReply>& r) {
    r.Name("vault.policyReply");
    r.Field("AllowMemberSensitive", &PolicyReply::AllowMemberSensitive).Json("allowMemberSensitive");
  }
};

struct SensitiveBody {
  std::uint64_t VaultID = 0;
  std::string SensitiveKdfSalt;
  std::string SensitiveVerifier;
  std::string WrappedSensitiveByRecovery;
  static void Describe(rec::Record<SensitiveBody>& r) {
    r.Name("vault.sensitiveBody");
    r.Field("VaultID", &SensitiveBody::VaultID).Json("vaultId").Rules("required");
    r.Field("SensitiveKdfSalt", &SensitiveBody::SensitiveKdfSalt).Json("sensitiveKdfSalt").Rules("required");
    r.Field("SensitiveVerifier", &SensitiveBody::SensitiveVerifier).Json("sensitiveVerifier").Rules("required");
    r.Field("WrappedSensitiveByRecovery", &SensitiveBody::WrappedSensitiveByRecovery)
        .Json("wrappedSensitiveByRecovery");
  }
};

struct LookupReply {
  std::uint64_t UserID = 0;
  std::string Username;
  static void Describe(rec::Record<LookupReply>& r) {
    r.Name("vault.lookupReply");
    r.Field("UserID", &LookupReply::UserID).Json("userId");
    r.Field("Username", &LookupReply::Username).Json("username");
  }
};

// The vault with this ID and owner, deleted ones included.
global::Result<types::Vault> OwnedVault(const db::DB& h, std::uint64_t vault_id, std::uint64_t user_id) {
  return h.First<types::Vault>("id = ? AND user_id = ?", {vault_id, user_id});
}

// Answers a failed owner check: 1018 when there is no such vault of the
// caller, 1000 for a failed read.
void ReplyVaultMissing(web::Ctx& c, const global::Error& err) {
  if (err.Is(global::errs::kNotFound)) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Vault not found.");
  } else {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to read the vault.", err);
  }
}

}  // namespace

const global::Error kErrNotVaultOwner = global::Error::New("vault not owned by user");
const global::Error kErrRevokeOwner = global::Error::New("cannot revoke the vault owner");
const global::Error kErrNoMemberToRevoke = global::Error::New("active member or pending invite not found");

global::Error RevokeMemberDB(const db::DB& h, std::uint64_t user_id, std::uint64_t vault_id,
                             std::uint64_t target_user_id) {
  auto v = OwnedVault(h, vault_id, user_id);
  if (!v.ok()) return v.error().Is(global::errs::kNotFound) ? kErrNotVaultOwner : v.error();
  if (target_user_id == user_id) return kErrRevokeOwner;
  auto n = h.Exec(
      "UPDATE vault_members SET status = ?, revoked_at = ?, "
      "invite_code_hash = '', wrapped_vault_key_invite = '' "
      "WHERE vault_id = ? AND user_id = ? AND status IN (?, ?)",
      {types::kStatusRevoked, internal::Now(), vault_id, target_user_id, types::kStatusActive, types::kStatusPending});
  if (!n.ok()) return n.error();
  return *n == 0 ? kErrNoMemberToRevoke : global::Error{};
}

void VaultApp::ListMembers(web::Ctx& c) {
  VaultBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = db::MainDB().WithContext(c.Context());
  if (!internal::VaultOwnedByUser(h, body.VaultID, externalapi::CallerUserID(c))) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Vault not found.");
    return;
  }
  global::ReplyOK(c, internal::BuildMemberInfoList(h, body.VaultID));
}

void VaultApp::InviteMember(web::Ctx& c) {
  InviteBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  db::DB h = db::MainDB().WithContext(c.Context());
  auto v = OwnedVault(h, body.VaultID, uid);
  if (!v.ok()) return ReplyVaultMissing(c, v.error());
  if (!v->IsShared) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Only shared vaults support invitations.");
    return;
  }
  auto taken = h.Count<types::VaultMember>("vault_id = ? AND user_id = ? AND status <> ?",
                                           {body.VaultID, body.InviteeUserID, types::kStatusRevoked});
  if (!taken.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create invitation.", taken.error());
    return;
  }
  if (*taken > 0) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "User is already a member or has a pending invite.");
    return;
  }
  const global::Time now = internal::Now();
  global::Error err;
  auto row = internal::FirstOrdered<types::VaultMember>(h, "vault_id = ? AND user_id = ?",
                                                        {body.VaultID, body.InviteeUserID}, "\"id\" ASC");
  if (row.ok()) {
    // A revoked member invited again keeps its row; only the invitation's
    // columns change until the new acceptance.
    auto n = h.Exec(
        "UPDATE vault_members SET revoked_at = NULL, role = ?, status = "
        "?, invite_code_hash = ?, "
        "wrapped_vault_key_invite = ?, created_at = ? WHERE id = ?",
        {types::kRoleMember, types::kStatusPending, body.InviteCodeHash, body.WrappedVaultKeyInvite, now, row->ID});
    if (!n.ok()) err = n.error();
  } else if (row.error().Is(global::errs::kNotFound)) {
    types::VaultMember m{.VaultID = body.VaultID,
                         .UserID = body.InviteeUserID,
                         .Role = std::string(types::kRoleMember),
                         .Status = std::string(types::kStatusPending),
                         .InviteCodeHash = body.InviteCodeHash,
                         .WrappedVaultKeyInvite = body.WrappedVaultKeyInvite,
                         .CreatedAt = now};
    err = h.Insert(m);
  } else {
    err = row.error();
  }
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create invitation.", err);
    return;
  }
  internal::NotifyVaultMemberChanged(h, body.VaultID);
  global::ReplyOK(
      c,
      InviteReply{.VaultID = body.VaultID, .UserID = body.InviteeUserID, .Status = std::string(types::kStatusPending)});
}

void VaultApp::AcceptInvite(web::Ctx& c) {
  AcceptBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!accept_failures_.Open(uid)) {
    global::ReplyFail(c, Log(), global::kCodeNotAllowed, "Too many failed attempts. Try again in a minute.");
    return;
  }
  const std::string hash = crypto::Sha256Hex(body.InviteCode);
  db::DB h = db::MainDB().WithContext(c.Context());
  std::string where = "user_id = ? AND status = ?";
  db::Args args{uid, types::kStatusPending};
  if (body.VaultID != 0) {
    where += " AND vault_id = ?";
    args.emplace_back(body.VaultID);
  }
  auto pending = h.Find<types::VaultMember>(where, args, {.order = "\"id\" ASC"});
  if (!pending.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to read invitations.", pending.error());
    return;
  }
  // Every pending row is compared, so the time taken tells nothing of
  // which one matched.
  const types::VaultMember* match = nullptr;
  for (const auto& m : *pending) {
    if (crypto::ConstantTimeEqual(m.InviteCodeHash, hash) && match == nullptr) match = &m;
  }
  if (match == nullptr) {
    accept_failures_.Count(uid);
    global::ReplyFail(c, Log(), global::kCodeNotFound, "No pending invitation found for this invite code.");
    return;
  }
  if (body.Verifier.empty()) {
    auto v = h.First<types::Vault>("id = ?", {match->VaultID});
    global::ReplyOK(c, InviteDetails{.VaultID = match->VaultID,
                                     .VaultName = v.ok() ? v->Name : std::string(),
                                     .WrappedVaultKeyInvite = match->WrappedVaultKeyInvite});
    return;
  }
  types::VaultMember m = *match;
  m.KdfSalt = body.KdfSalt;
  m.KdfParams = body.KdfParams;
  m.Verifier = body.Verifier;
  m.WrappedVaultKey = body.WrappedVaultKey;
  m.RecoveryVerifier = body.RecoveryVerifier;
  m.WrappedVaultKeyByRecovery = body.WrappedVaultKeyByRecovery;
  m.Status = std::string(types::kStatusActive);
  m.AcceptedAt = internal::Now();
  m.InviteCodeHash.clear();
  m.WrappedVaultKeyInvite.clear();
  // The row is claimed only while it is still this pending invitation, so
  // two step-two calls with one code cannot both activate it.
  bool claimed = false;
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Exec(
        "UPDATE vault_members SET status = ? WHERE id = ? AND "
        "status = ? AND invite_code_hash = ?",
        {types::kStatusActive, m.ID, types::kStatusPending, hash});
    if (!n.ok()) return n.error();
    claimed = *n == 1;
    if (!claimed) return {};
    auto r = tx.Update(m);
    return r.ok() ? global::Error{} : r.error();
  });
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to activate membership.", err);
    return;
  }
  if (!claimed) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "No pending invitation found for this invite code.");
    return;
  }
  accept_failures_.Reset(uid);
  internal::NotifyVaultMemberChanged(h, m.VaultID);
  internal::PublishAppUpdated(uid);
  global::ReplyOK(c, AcceptReply{.VaultID = m.VaultID, .Status = std::string(types::kStatusActive)});
}

void VaultApp::RevokeMember(web::Ctx& c) {
  RevokeBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = db::MainDB().WithContext(c.Context());
  if (auto err = RevokeMemberDB(h, externalapi::CallerUserID(c), body.VaultID, body.UserID)) {
    if (err.Is(kErrNotVaultOwner)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "Vault not found.");
    } else if (err.Is(kErrRevokeOwner)) {
      global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Cannot revoke the vault owner.");
    } else if (err.Is(kErrNoMemberToRevoke)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "Active member or pending invite not found.");
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to revoke member.", err);
    }
    return;
  }
  internal::NotifyVaultMemberRevoked(body.UserID, body.VaultID);
  internal::NotifyVaultMemberChanged(h, body.VaultID);
  global::ReplyOK(c);
}

void VaultApp::LeaveVault(web::Ctx& c) {
  VaultBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  db::DB h = db::MainDB().WithContext(c.Context());
  auto row =
      internal::FirstOrdered<types::VaultMember>(h, "vault_id = ? AND user_id = ?", {body.VaultID, uid}, "\"id\" ASC");
  if (!row.ok()) {
    if (row.error().Is(global::errs::kNotFound)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "Membership not found.");
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to leave the vault.", row.error());
    }
    return;
  }
  if (row->Role == types::kRoleOwner) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput,
                      "Owner cannot leave. Transfer ownership or delete the vault.");
    return;
  }
  auto n = h.Exec("UPDATE vault_members SET status = ?, revoked_at = ? WHERE id = ?",
                  {types::kStatusRevoked, internal::Now(), row->ID});
  if (!n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to leave the vault.", n.error());
    return;
  }
  internal::NotifyVaultMemberChanged(h, body.VaultID);
  internal::PublishAppUpdated(uid);
  global::ReplyOK(c);
}

void VaultApp::UpdatePolicy(web::Ctx& c) {
  PolicyBody body;
  if (!global::ReadJSON(c, body)) return;
  db::DB h = db::MainDB().WithContext(c.Context());
  auto v = OwnedVault(h, body.VaultID, externalapi::CallerUserID(c));
  if (!v.ok()) return ReplyVaultMissing(c, v.error());
  if (!v->IsShared) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Policy only applies to shared vaults.");
    return;
  }
  auto n = h.Exec("UPDATE vault_vaults SET allow_member_sensitive = ? WHERE id = ?",
                  {body.AllowMemberSensitive, body.VaultID});
  if (!n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update the policy.", n.error());
    return;
  }
  internal::NotifyVaultMemberChanged(h, body.VaultID);
  global::ReplyOK(c, PolicyReply{.AllowMemberSensitive = body.AllowMemberSensitive});
}

void VaultApp::EnableMemberSensitiveTier(web::Ctx& c) {
  SensitiveBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  db::DB h = db::MainDB().WithContext(c.Context());
  auto v = h.First<types::Vault>("id = ? AND deleted_at IS NULL", {body.VaultID});
  if (!v.ok()) return ReplyVaultMissing(c, v.error());
  if (!v->IsShared) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Sensitive tier setup is for shared vaults only.");
    return;
  }
  auto row = internal::FirstOrdered<types::VaultMember>(h, "vault_id = ? AND user_id = ? AND status = ?",
                                                        {body.VaultID, uid, types::kStatusActive}, "\"id\" ASC");
  if (!row.ok()) {
    if (row.error().Is(global::errs::kNotFound)) {
      global::ReplyFail(c, Log(), global::kCodeNotFound, "No active membership found.");
    } else {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to enable sensitive tier.", row.error());
    }
    return;
  }
  if (row->Role != types::kRoleOwner && !v->AllowMemberSensitive) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput,
                      "The vault owner has not enabled member-sensitive "
                      "entries for this vault.");
    return;
  }
  if (!row->SensitiveVerifier.empty()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Sensitive tier is already enabled for this member.");
    return;
  }
  // Set once: the write passes only while the tier is still empty.
  auto n = h.Exec(
      "UPDATE vault_members SET sensitive_kdf_salt = ?, "
      "sensitive_verifier = ?, wrapped_sensitive_by_recovery = ? "
      "WHERE id = ? AND (sensitive_verifier = '' OR "
      "sensitive_verifier IS NULL)",
      {body.SensitiveKdfSalt, body.SensitiveVerifier, body.WrappedSensitiveByRecovery, row->ID});
  if (!n.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to enable sensitive tier.", n.error());
    return;
  }
  if (*n == 0) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Sensitive tier is already enabled for this member.");
    return;
  }
  global::ReplyOK(c);
}

void VaultApp::LookupUser(web::Ctx& c) {
  const std::string email(c.Query("email"));
  if (email.empty()) {
    global::ReplyFail(c, Log(), global::kCodeInvalidInput, "Email parameter is required.");
    return;
  }
  if (!lookups_.Take(externalapi::CallerUserID(c))) {
    global::ReplyFail(c, Log(), global::kCodeNotAllowed, "Too many lookups. Try again in a minute.");
    return;
  }
  std::optional<::types::User> u = user::FindByEmail(email);
  if (!u) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "User not found.");
    return;
  }
  global::ReplyOK(c, LookupReply{.UserID = u->ID, .Username = u->Username});
}

}  // namespace vault
