// The vault handlers: create, list, update and delete.

#include "apps/vault/internal/store.hpp"
#include "apps/vault/settings.hpp"
#include "apps/vault/vault.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "global/readjson.hpp"
#include "user/twofa.hpp"

namespace vault {
namespace {

using internal::Log;
using internal::PublishAppUpdated;

// The body of vault create and update: every vault field at the top level,
// plus a shared vault's wrapped keys for the owner's member row.
struct CreateVaultRequest {
  types::Vault V;
  std::string WrappedVaultKey;
  std::string WrappedVaultKeyByRecovery;
  bool ClearSensitiveTier = false;
  static void Describe(rec::Record<CreateVaultRequest>& r) {
    r.Name("vault.createVaultRequest");
    r.Field("Vault", &CreateVaultRequest::V).Embedded();
    r.Field("WrappedVaultKey", &CreateVaultRequest::WrappedVaultKey).Json("wrappedVaultKey");
    r.Field("WrappedVaultKeyByRecovery", &CreateVaultRequest::WrappedVaultKeyByRecovery)
        .Json("wrappedVaultKeyByRecovery");
    r.Field("ClearSensitiveTier", &CreateVaultRequest::ClearSensitiveTier).Json("clearSensitiveTier");
  }
};

// One line of the vault list.
struct VaultListEntry {
  types::Vault V;
  std::string Role;
  std::int64_t MemberCount = 0;
  std::int64_t AttachmentMaxKB = 0;
  static void Describe(rec::Record<VaultListEntry>& r) {
    r.Name("vault.vaultListEntry");
    r.Field("Vault", &VaultListEntry::V).Embedded();
    r.Field("Role", &VaultListEntry::Role).Json("role");
    r.Field("MemberCount", &VaultListEntry::MemberCount).Json("memberCount");
    r.Field("AttachmentMaxKB", &VaultListEntry::AttachmentMaxKB).Json("attachmentMaxKB");
  }
};

struct DeleteVaultBody {
  std::uint64_t ID = 0;
  std::string Code;
  static void Describe(rec::Record<DeleteVaultBody>& r) {
    r.Name("vault.deleteVaultBody");
    r.Field("ID", &DeleteVaultBody::ID).Json("id").Rules("required");
    r.Field("Code", &DeleteVaultBody::Code).Json("code");
  }
};

bool HasParams(const json::Raw& r) { return !r.text.empty() && r.text.front() == '{'; }

// The sensitive tier of an update: set, cleared or left alone.
enum class Tier { kSet, kClear, kKeep };
Tier SensitiveTier(const CreateVaultRequest& req) {
  const bool sent = (req.V.SensitiveKdfSalt && !req.V.SensitiveKdfSalt->empty()) || !req.V.SensitiveVerifier.empty();
  if (sent) return Tier::kSet;
  return req.ClearSensitiveTier ? Tier::kClear : Tier::kKeep;
}

// The owner member row's key material from an update body, as one column
// update.
global::Error UpdateOwnerMember(const db::DB& tx, const CreateVaultRequest& req, std::uint64_t vault_id,
                                std::uint64_t user_id) {
  std::string sql =
      "UPDATE vault_members SET verifier = ?, recovery_verifier = ?, wrapped_vault_key = ?, "
      "wrapped_vault_key_by_recovery = ?";
  db::Args args{req.V.Verifier, req.V.RecoveryVerifier, req.WrappedVaultKey, req.WrappedVaultKeyByRecovery};
  if (req.V.KdfSalt) {
    sql += ", kdf_salt = ?";
    args.emplace_back(*req.V.KdfSalt);
  }
  if (HasParams(req.V.KdfParams)) {
    sql += ", kdf_params = ?";
    args.emplace_back(req.V.KdfParams.text);
  }
  switch (SensitiveTier(req)) {
    case Tier::kSet:
      sql += ", sensitive_kdf_salt = ?, sensitive_verifier = ?, wrapped_sensitive_by_recovery = ?";
      args.emplace_back(req.V.SensitiveKdfSalt);
      args.emplace_back(req.V.SensitiveVerifier);
      args.emplace_back(req.V.WrappedSensitiveByRecovery);
      break;
    case Tier::kClear:
      sql += ", sensitive_kdf_salt = NULL, sensitive_verifier = '', wrapped_sensitive_by_recovery = ''";
      break;
    case Tier::kKeep:
      break;
  }
  sql += " WHERE vault_id = ? AND user_id = ? AND role = ?";
  args.emplace_back(vault_id);
  args.emplace_back(user_id);
  args.emplace_back(types::kRoleOwner);
  auto r = tx.Exec(sql, args);
  return r.ok() ? global::Error{} : r.error();
}

// A personal vault's key material from an update body.
void ApplyPersonalKeys(types::Vault& v, const CreateVaultRequest& req) {
  if (req.V.KdfSalt) v.KdfSalt = req.V.KdfSalt;
  if (HasParams(req.V.KdfParams)) v.KdfParams = req.V.KdfParams;
  v.Verifier = req.V.Verifier;
  v.RecoveryVerifier = req.V.RecoveryVerifier;
  v.WrappedMasterByRecovery = req.V.WrappedMasterByRecovery;
  switch (SensitiveTier(req)) {
    case Tier::kSet:
      v.SensitiveKdfSalt = req.V.SensitiveKdfSalt;
      v.SensitiveVerifier = req.V.SensitiveVerifier;
      v.WrappedSensitiveByRecovery = req.V.WrappedSensitiveByRecovery;
      break;
    case Tier::kClear:
      v.SensitiveKdfSalt.reset();
      v.SensitiveVerifier.clear();
      v.WrappedSensitiveByRecovery.clear();
      break;
    case Tier::kKeep:
      break;
  }
}

}  // namespace

void internal::PublishAppUpdated(std::uint64_t user_id) {
  events::Default().Publish(events::AppUpdated{.AppID = std::string(kAppID), .UserID = user_id});
}

void VaultApp::CreateVault(web::Ctx& c) {
  CreateVaultRequest req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  const global::Time now = internal::Now();
  types::Vault v = req.V;
  v.ID = 0;
  v.UserID = uid;
  v.RevisionDate = v.CreatedAt = v.UpdatedAt = now;
  v.DeletedAt.reset();
  if (v.IsShared) {
    // A shared vault's key material lives on its member rows.
    v.KdfSalt.reset();
    v.Verifier.clear();
    v.WrappedMasterByRecovery.clear();
    v.SensitiveKdfSalt.reset();
    v.SensitiveVerifier.clear();
    v.WrappedSensitiveByRecovery.clear();
  }
  db::DB h = db::MainDB().WithContext(c.Context());
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    if (auto e = tx.Insert(v)) return e;
    if (!v.IsShared) return {};
    types::VaultMember owner{.VaultID = v.ID,
                             .UserID = uid,
                             .Role = std::string(types::kRoleOwner),
                             .Status = std::string(types::kStatusActive),
                             .KdfSalt = req.V.KdfSalt,
                             .KdfParams = req.V.KdfParams,
                             .Verifier = req.V.Verifier,
                             .WrappedVaultKey = req.WrappedVaultKey,
                             .RecoveryVerifier = req.V.RecoveryVerifier,
                             .WrappedVaultKeyByRecovery = req.WrappedVaultKeyByRecovery,
                             .CreatedAt = now,
                             .AcceptedAt = now};
    return tx.Insert(owner);
  });
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create vault.", err);
    return;
  }
  PublishAppUpdated(v.UserID);
  global::ReplyOK(c, v);
}

void VaultApp::ListVaults(web::Ctx& c) {
  const std::uint64_t uid = externalapi::CallerUserID(c);
  db::DB h = db::MainDB().WithContext(c.Context());
  auto owned = h.Find<types::Vault>("user_id = ? AND deleted_at IS NULL", {uid},
                                    {.order = "\"created_at\" ASC, \"id\" ASC"});
  if (!owned.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list vaults.", owned.error());
    return;
  }
  auto shared = h.Find<types::Vault>(
      "user_id <> ? AND deleted_at IS NULL AND id IN (SELECT vault_id FROM vault_members WHERE user_id = ? AND "
      "status = ?)",
      {uid, uid, types::kStatusActive}, {.order = "\"created_at\" ASC, \"id\" ASC"});
  if (!shared.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list shared vaults.", shared.error());
    return;
  }
  conf::Config* cfg = cfg_.load();
  const std::int64_t max_kb = cfg != nullptr ? cfg->Get(0, kAttachmentMaxKB) : kAttachmentMaxKB.fallback;
  std::vector<VaultListEntry> out;
  out.reserve(owned->size() + shared->size());
  auto add = [&](types::Vault& v, std::string_view role) {
    std::int64_t members = 0;
    if (v.IsShared) {
      auto n = h.Count<types::VaultMember>("vault_id = ? AND status = ?", {v.ID, types::kStatusActive});
      if (n.ok()) members = *n;
    }
    out.push_back({.V = std::move(v), .Role = std::string(role), .MemberCount = members, .AttachmentMaxKB = max_kb});
  };
  for (auto& v : *owned) add(v, types::kRoleOwner);
  for (auto& v : *shared) add(v, types::kRoleMember);
  global::ReplyOK(c, out);
}

void VaultApp::UpdateVault(web::Ctx& c) {
  CreateVaultRequest req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  db::DB h = db::MainDB().WithContext(c.Context());
  bool missing = false;
  types::Vault saved;
  // The member row and the vault row change together or not at all.
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto v = tx.First<types::Vault>("id = ? AND user_id = ?", {req.V.ID, uid});
    if (!v.ok()) {
      missing = v.error().Is(global::errs::kNotFound);
      return v.error();
    }
    const global::Time now = internal::Now();
    v->Name = req.V.Name;
    v->Icon = req.V.Icon;
    v->BreachCheckEnabled = req.V.BreachCheckEnabled;
    if (v->IsShared) {
      if (auto e = UpdateOwnerMember(tx, req, v->ID, uid)) return e;
    } else {
      ApplyPersonalKeys(*v, req);
    }
    v->RevisionDate = now;
    v->UpdatedAt = now;
    if (auto r = tx.Update(*v); !r.ok()) return r.error();
    saved = std::move(*v);
    return {};
  });
  if (missing) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Vault not found.");
    return;
  }
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to update vault.", err);
    return;
  }
  PublishAppUpdated(uid);
  global::ReplyOK(c, saved);
}

void VaultApp::DeleteVault(web::Ctx& c) {
  DeleteVaultBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = externalapi::CallerUserID(c);
  db::DB h = db::MainDB().WithContext(c.Context());
  if (!internal::VaultOwnedByUser(h, body.ID, uid)) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Vault not found.");
    return;
  }
  if (user::Is2FAEnabled(uid)) {
    user::CodeCheck check = user::VerifyCode(uid, body.Code);
    if (check.err) {
      global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete vault.", *check.err);
      return;
    }
    if (!check.valid) {
      global::ReplyFail(c, Log(), global::kCodeWrongCredentials, "Invalid verification code.");
      return;
    }
  }
  // Read before the rows go: these users are told that their access ended.
  const std::vector<std::uint64_t> revoked = internal::ActiveMemberUserIDs(h, body.ID);
  std::int64_t removed = 0;
  // The vault's data goes with it, so no row is left that nothing can read
  // or clean. Only the other members' rows stay, revoked and without key
  // material, so that their clients learn the vault was taken from them
  // rather than never there; the hourly sweep drops them after a while.
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Exec("DELETE FROM vault_vaults WHERE id = ? AND user_id = ?", {body.ID, uid});
    if (!n.ok()) return n.error();
    removed = *n;
    if (removed == 0) return {};
    for (const char* table : {"vault_entries", "vault_folders", "vault_device_enroll_tokens",
                              "vault_unlock_challenges", "vault_device_keys"}) {
      if (auto r = tx.Exec(std::string("DELETE FROM ") + table + " WHERE vault_id = ?", {body.ID}); !r.ok()) {
        return r.error();
      }
    }
    return internal::KeepRemovedMembers(tx, body.ID, uid, internal::Now());
  });
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete vault.", err);
    return;
  }
  if (removed == 0) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Vault not found.");
    return;
  }
  RemoveAttachments(h, "vault_id = ?", {body.ID});
  RemoveVaultBackups(h, body.ID);
  internal::NotifyVaultMembersRevoked(revoked, body.ID);
  PublishAppUpdated(uid);
  global::ReplyOK(c);
}

}  // namespace vault
