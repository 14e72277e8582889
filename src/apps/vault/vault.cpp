#include "apps/vault/vault.hpp"

#include <memory>

#include "appcore/maker.hpp"
#include "apps/vault/internal/store.hpp"
#include "apps/vault/settings.hpp"
#include "apps/vault/types/records.hpp"
#include "db/store.hpp"
#include "externalapi/endpoints.hpp"
#include "externalapi/types.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace vault {
namespace {

using internal::Log;

// The body of an upload of many entries or of a file: 500 entries, or a
// file at the default limit, do not fit the default cap.
constexpr web::RouteOptions kBatchBody{.max_body = web::kUploadBodyBytes};

}  // namespace

std::uint64_t CallingAPIKeyID(web::Ctx& c) {
  const externalapi::APIKey* key = externalapi::RequestKey(c);
  return key != nullptr ? key->ID : 0;
}

std::vector<apps::AppNavEntry> VaultApp::AppNav(std::uint64_t user_id) const {
  db::DB h = db::MainDB();
  auto vaults = h.Find<types::Vault>(
      "deleted_at IS NULL AND (user_id = ? OR id IN (SELECT vault_id FROM vault_members WHERE user_id = ? AND "
      "status = 'active'))",
      {user_id, user_id}, {.order = "\"created_at\" ASC, \"id\" ASC"});
  if (!vaults.ok()) return {};
  std::vector<apps::AppNavEntry> out;
  out.reserve(vaults->size());
  for (const auto& v : *vaults) {
    out.push_back({.Label = v.Name,
                   .Path = global::Sprintf("/vault/%d", v.ID),
                   .Icon = v.Icon.empty() ? "vault" : v.Icon,
                   .Default = false});
  }
  return out;
}

std::string VaultApp::Author() const { return std::string(apps::kBuiltInAuthor); }

std::optional<std::vector<apps::AppCmdPaletteEntry>> VaultApp::CmdPalette() const {
  return std::vector<apps::AppCmdPaletteEntry>{{"unlock", "Unlock Vault"},
                                               {"new", "New Entry"},
                                               {"search", "Search Entries"},
                                               {"generator", "Password Generator"},
                                               {"settings", "Settings"}};
}

void VaultApp::ChangedToEnabled(std::uint64_t) { SetupSettings(); }

void VaultApp::SetupSettings() {
  if (conf::Config* cfg = cfg_.load()) cfg->EnsureSettings(SettingDefinitions());
}

global::Error VaultApp::Setup(apps::SetupContext& s) {
  cfg_.store(&conf::Instance(kAppID));
  // A table that cannot be created or migrated ends the process.
  for (const rec::RecordInfo* m : types::Models()) db::EnsureTableInfo(*m, nullptr);
  // Attachments whose entry went outside the app go with their files.
  SweepOrphanAttachments(db::MainDB());
  RegisterBackupSweep();
  SetupSettings();
  if (auto err = RegisterRoutes(s.api)) return err;
  return RegisterExtAPI();
}

global::Error VaultApp::RegisterRoutes(web::RouteGroup& api) {
  // The browser's routes in their order.
  static constexpr web::Route<VaultApp> kRoutes[] = {
      {"POST", "/vaults/create", &VaultApp::CreateVault},
      {"POST", "/vaults/list", &VaultApp::ListVaults},
      {"POST", "/vaults/update", &VaultApp::UpdateVault},
      {"POST", "/vaults/delete", &VaultApp::DeleteVault},
      {"POST", "/entries/create", &VaultApp::CreateEntry},
      {"POST", "/entries/create-batch", &VaultApp::CreateEntriesBatch, kBatchBody},
      {"POST", "/entries/list", &VaultApp::ListEntries},
      {"POST", "/entries/update", &VaultApp::UpdateEntry},
      {"POST", "/entries/update-batch", &VaultApp::UpdateEntriesBatch, kBatchBody},
      {"POST", "/entries/delete", &VaultApp::DeleteEntry},
      {"POST", "/entries/purge", &VaultApp::PurgeEntry},
      {"POST", "/entries/restore", &VaultApp::RestoreEntry},
      {"POST", "/entries/touch", &VaultApp::TouchEntry},
      {"POST", "/folders/create", &VaultApp::CreateFolder},
      {"POST", "/folders/list", &VaultApp::ListFolders},
      {"POST", "/folders/update", &VaultApp::UpdateFolder},
      {"POST", "/folders/delete", &VaultApp::DeleteFolder},
      {"POST", "/folders/purge", &VaultApp::PurgeFolder},
      {"POST", "/folders/restore", &VaultApp::RestoreFolder},
      {"POST", "/shared/members/list", &VaultApp::ListMembers},
      {"POST", "/shared/invite", &VaultApp::InviteMember},
      {"POST", "/shared/accept", &VaultApp::AcceptInvite},
      {"POST", "/shared/revoke", &VaultApp::RevokeMember},
      {"POST", "/shared/leave", &VaultApp::LeaveVault},
      {"POST", "/shared/policy", &VaultApp::UpdatePolicy},
      {"POST", "/shared/sensitive/setup", &VaultApp::EnableMemberSensitiveTier},
      {"GET", "/shared/lookup", &VaultApp::LookupUser},
      {"POST", "/attachments/upload", &VaultApp::UploadAttachment, kBatchBody},
      {"POST", "/attachments/get", &VaultApp::GetAttachment},
      {"POST", "/attachments/list", &VaultApp::ListAttachments},
      {"POST", "/attachments/delete", &VaultApp::DeleteAttachment},
      {"POST", "/backups/list", &VaultApp::ListBackups},
      {"POST", "/backups/run", &VaultApp::RunBackup},
      {"GET", "/backups/download", &VaultApp::DownloadBackup},
      {"POST", "/backups/delete", &VaultApp::DeleteBackup},
      {"POST", "/device-keys/enroll-start", &VaultApp::DeviceKeyEnrollStart},
      {"POST", "/device-keys/enroll-status", &VaultApp::DeviceKeyEnrollStatus},
      {"POST", "/device-keys/seal", &VaultApp::DeviceKeySeal},
      {"POST", "/device-keys/list", &VaultApp::DeviceKeysList},
      {"POST", "/device-keys/delete", &VaultApp::DeviceKeyDelete},
      {"POST", "/device-unlock/challenge", &VaultApp::DeviceUnlockCreateChallenge},
      {"GET", "/device-unlock/challenge/{id}", &VaultApp::DeviceUnlockChallengeStatus},
      {"POST", "/sync", &VaultApp::SyncVault},
  };
  return web::Mount(api, *this, kRoutes);
}

global::Error VaultApp::RegisterExtAPI() {
  // The order is part of what key holders see listed.
  static constexpr externalapi::Endpoint<VaultApp> kEndpoints[] = {
      {.method = "POST",
       .path = "/sync",
       .scope = "vault.read",
       .description = "Full vault sync (all entries + folders + metadata)",
       .handler = &VaultApp::SyncVault},
      {.method = "GET",
       .path = "/revision-date",
       .scope = "vault.read",
       .description = "Cheap vault revision-date poll check",
       .handler = &VaultApp::VaultRevisionDate},
      {.method = "POST",
       .path = "/vaults/list",
       .scope = "vault.read",
       .description = "List user's vaults",
       .handler = &VaultApp::ListVaults},
      {.method = "POST",
       .path = "/vaults/create",
       .scope = "vault.write",
       .description = "Create a new vault",
       .handler = &VaultApp::CreateVault},
      {.method = "POST",
       .path = "/vaults/update",
       .scope = "vault.write",
       .description = "Update vault (name, crypto fields)",
       .handler = &VaultApp::UpdateVault},
      {.method = "POST",
       .path = "/vaults/delete",
       .scope = "vault.write",
       .description = "Soft-delete a vault",
       .handler = &VaultApp::DeleteVault},
      {.method = "POST",
       .path = "/entries/list",
       .scope = "vault.read",
       .description = "List entries (optionally include soft-deleted)",
       .handler = &VaultApp::ListEntries},
      {.method = "POST",
       .path = "/entries/create",
       .scope = "vault.write",
       .description = "Create a new entry",
       .handler = &VaultApp::CreateEntry},
      {.method = "POST",
       .path = "/entries/create-batch",
       .scope = "vault.write",
       .description = "Bulk-create entries (import path)",
       .handler = &VaultApp::CreateEntriesBatch},
      {.method = "POST",
       .path = "/entries/update",
       .scope = "vault.write",
       .description = "Update entry (optimistic concurrency)",
       .handler = &VaultApp::UpdateEntry},
      {.method = "POST",
       .path = "/entries/update-batch",
       .scope = "vault.write",
       .description = "Batch-update entries (folder move)",
       .handler = &VaultApp::UpdateEntriesBatch},
      {.method = "POST",
       .path = "/entries/delete",
       .scope = "vault.write",
       .description = "Soft-delete entry (move to trash)",
       .handler = &VaultApp::DeleteEntry},
      {.method = "POST",
       .path = "/entries/purge",
       .scope = "vault.write",
       .description = "Permanently delete entry (must be trashed)",
       .handler = &VaultApp::PurgeEntry},
      {.method = "POST",
       .path = "/entries/restore",
       .scope = "vault.write",
       .description = "Restore trashed entry",
       .handler = &VaultApp::RestoreEntry},
      {.method = "POST",
       .path = "/entries/touch",
       .scope = "vault.write",
       .description = "Bump entry access stats",
       .handler = &VaultApp::TouchEntry},
      {.method = "POST",
       .path = "/folders/list",
       .scope = "vault.read",
       .description = "List folders (optionally include soft-deleted)",
       .handler = &VaultApp::ListFolders},
      {.method = "POST",
       .path = "/folders/create",
       .scope = "vault.write",
       .description = "Create a new folder",
       .handler = &VaultApp::CreateFolder},
      {.method = "POST",
       .path = "/folders/update",
       .scope = "vault.write",
       .description = "Update folder (optimistic concurrency)",
       .handler = &VaultApp::UpdateFolder},
      {.method = "POST",
       .path = "/folders/delete",
       .scope = "vault.write",
       .description = "Soft-delete folder (move to trash)",
       .handler = &VaultApp::DeleteFolder},
      {.method = "POST",
       .path = "/folders/purge",
       .scope = "vault.write",
       .description = "Permanently delete folder (must be trashed)",
       .handler = &VaultApp::PurgeFolder},
      {.method = "POST",
       .path = "/attachments/upload",
       .scope = "vault.write",
       .description = "Upload an encrypted attachment for an entry",
       .handler = &VaultApp::UploadAttachment},
      {.method = "POST",
       .path = "/attachments/get",
       .scope = "vault.read",
       .description = "Download an attachment's encrypted blob",
       .handler = &VaultApp::GetAttachment},
      {.method = "POST",
       .path = "/attachments/list",
       .scope = "vault.read",
       .description = "List attachments for an entry (metadata only)",
       .handler = &VaultApp::ListAttachments},
      {.method = "POST",
       .path = "/attachments/delete",
       .scope = "vault.write",
       .description = "Permanently delete an attachment",
       .handler = &VaultApp::DeleteAttachment},
      {.method = "POST",
       .path = "/backups/list",
       .scope = "vault.read",
       .description = "List automated vault backups (manifest rows)",
       .handler = &VaultApp::ListBackups},
      {.method = "POST",
       .path = "/backups/run",
       .scope = "vault.write",
       .description = "Trigger a vault backup now",
       .handler = &VaultApp::RunBackup},
      {.method = "GET",
       .path = "/backups/download",
       .scope = "vault.read",
       .description = "Download a backup archive (.tar)",
       .handler = &VaultApp::DownloadBackup},
      {.method = "POST",
       .path = "/backups/delete",
       .scope = "vault.write",
       .description = "Delete a backup archive",
       .handler = &VaultApp::DeleteBackup},
      {.method = "POST",
       .path = "/shared/members/list",
       .scope = "vault.read",
       .description = "List members of a shared vault",
       .handler = &VaultApp::ListMembers},
      {.method = "POST",
       .path = "/shared/invite",
       .scope = "vault.write",
       .description = "Invite a user to a shared vault",
       .handler = &VaultApp::InviteMember},
      {.method = "POST",
       .path = "/shared/accept",
       .scope = "vault.write",
       .description = "Accept a shared vault invitation",
       .handler = &VaultApp::AcceptInvite},
      {.method = "POST",
       .path = "/shared/revoke",
       .scope = "vault.write",
       .description = "Revoke a member from a shared vault",
       .handler = &VaultApp::RevokeMember},
      {.method = "POST",
       .path = "/shared/leave",
       .scope = "vault.write",
       .description = "Leave a shared vault",
       .handler = &VaultApp::LeaveVault},
      {.method = "POST",
       .path = "/shared/policy",
       .scope = "vault.write",
       .description = "Update shared vault policy",
       .handler = &VaultApp::UpdatePolicy},
      {.method = "GET",
       .path = "/shared/lookup",
       .scope = "vault.read",
       .description = "Look up a user by email",
       .handler = &VaultApp::LookupUser},
      {.method = "POST",
       .path = "/device-keys/register",
       .scope = "vault.write",
       .description = "Register a phone device key with an enroll token",
       .handler = &VaultApp::DeviceKeysRegister},
      {.method = "GET",
       .path = "/device-keys/pending-challenges",
       .scope = "vault.read",
       .description = "List pending unlock challenges for this user's active device keys",
       .handler = &VaultApp::DevicePendingChallengesList},
      {.method = "POST",
       .path = "/device-unlock/challenge/:id/respond",
       .scope = "vault.write",
       .description = "Approve a pending unlock challenge (releases the wrapped key)",
       .handler = &VaultApp::DeviceUnlockRespond},
      {.method = "POST",
       .path = "/device-unlock/challenge/:id/deny",
       .scope = "vault.write",
       .description = "Deny a pending unlock challenge",
       .handler = &VaultApp::DeviceUnlockDeny},
      {.method = "POST",
       .path = "/device-keys/enroll-start",
       .scope = "vault.devicekeys",
       .description = "Mint a phone-enroll token for a vault",
       .handler = &VaultApp::DeviceKeyEnrollStart},
      {.method = "POST",
       .path = "/device-keys/enroll-status",
       .scope = "vault.read",
       .description = "Poll phone enrollment status for a token",
       .handler = &VaultApp::DeviceKeyEnrollStatus},
      {.method = "POST",
       .path = "/device-keys/seal",
       .scope = "vault.devicekeys",
       .description = "Seal the vault key to a registered phone key",
       .handler = &VaultApp::DeviceKeySeal},
      {.method = "POST",
       .path = "/device-keys/delete",
       .scope = "vault.devicekeys",
       .description = "Revoke a phone device key",
       .handler = &VaultApp::DeviceKeyDelete},
      {.method = "POST",
       .path = "/device-unlock/challenge",
       .scope = "vault.devicekeys",
       .description = "Create a phone unlock challenge",
       .handler = &VaultApp::DeviceUnlockCreateChallenge},
      {.method = "GET",
       .path = "/device-unlock/challenge/:id",
       .scope = "vault.read",
       .description = "Poll a phone unlock challenge",
       .handler = &VaultApp::DeviceUnlockChallengeStatus},
  };
  static_assert(std::size(kEndpoints) == 45);
  return externalapi::Mount({.app_id = kAppID, .app_scope = "vault", .limit = {.rps = 10, .burst = 20}}, *this,
                            kEndpoints);
}

}  // namespace vault
