#include "apps/vault/vault.hpp"

#include <memory>

#include "appcore/maker.hpp"
#include "apps/vault/internal/store.hpp"
#include "apps/vault/settings.hpp"
#include "apps/vault/types/records.hpp"
#include "db/store.hpp"
#include "externalapi/gateway.hpp"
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
  struct Endpoint {
    const char* method;
    const char* path;
    const char* scope;
    void (VaultApp::*handler)(web::Ctx&);
    const char* description;
  };
  static constexpr Endpoint kEndpoints[] = {
      {"POST", "/sync", "vault.read", &VaultApp::SyncVault, "Full vault sync (all entries + folders + metadata)"},
      {"GET", "/revision-date", "vault.read", &VaultApp::VaultRevisionDate, "Cheap vault revision-date poll check"},
      {"POST", "/vaults/list", "vault.read", &VaultApp::ListVaults, "List user's vaults"},
      {"POST", "/vaults/create", "vault.write", &VaultApp::CreateVault, "Create a new vault"},
      {"POST", "/vaults/update", "vault.write", &VaultApp::UpdateVault, "Update vault (name, crypto fields)"},
      {"POST", "/vaults/delete", "vault.write", &VaultApp::DeleteVault, "Soft-delete a vault"},
      {"POST", "/entries/list", "vault.read", &VaultApp::ListEntries, "List entries (optionally include soft-deleted)"},
      {"POST", "/entries/create", "vault.write", &VaultApp::CreateEntry, "Create a new entry"},
      {"POST", "/entries/create-batch", "vault.write", &VaultApp::CreateEntriesBatch,
       "Bulk-create entries (import path)"},
      {"POST", "/entries/update", "vault.write", &VaultApp::UpdateEntry, "Update entry (optimistic concurrency)"},
      {"POST", "/entries/update-batch", "vault.write", &VaultApp::UpdateEntriesBatch,
       "Batch-update entries (folder move)"},
      {"POST", "/entries/delete", "vault.write", &VaultApp::DeleteEntry, "Soft-delete entry (move to trash)"},
      {"POST", "/entries/purge", "vault.write", &VaultApp::PurgeEntry, "Permanently delete entry (must be trashed)"},
      {"POST", "/entries/restore", "vault.write", &VaultApp::RestoreEntry, "Restore trashed entry"},
      {"POST", "/entries/touch", "vault.write", &VaultApp::TouchEntry, "Bump entry access stats"},
      {"POST", "/folders/list", "vault.read", &VaultApp::ListFolders, "List folders (optionally include soft-deleted)"},
      {"POST", "/folders/create", "vault.write", &VaultApp::CreateFolder, "Create a new folder"},
      {"POST", "/folders/update", "vault.write", &VaultApp::UpdateFolder, "Update folder (optimistic concurrency)"},
      {"POST", "/folders/delete", "vault.write", &VaultApp::DeleteFolder, "Soft-delete folder (move to trash)"},
      {"POST", "/folders/purge", "vault.write", &VaultApp::PurgeFolder, "Permanently delete folder (must be trashed)"},
      {"POST", "/attachments/upload", "vault.write", &VaultApp::UploadAttachment,
       "Upload an encrypted attachment for an entry"},
      {"POST", "/attachments/get", "vault.read", &VaultApp::GetAttachment, "Download an attachment's encrypted blob"},
      {"POST", "/attachments/list", "vault.read", &VaultApp::ListAttachments,
       "List attachments for an entry (metadata only)"},
      {"POST", "/attachments/delete", "vault.write", &VaultApp::DeleteAttachment, "Permanently delete an attachment"},
      {"POST", "/backups/list", "vault.read", &VaultApp::ListBackups, "List automated vault backups (manifest rows)"},
      {"POST", "/backups/run", "vault.write", &VaultApp::RunBackup, "Trigger a vault backup now"},
      {"GET", "/backups/download", "vault.read", &VaultApp::DownloadBackup, "Download a backup archive (.tar)"},
      {"POST", "/backups/delete", "vault.write", &VaultApp::DeleteBackup, "Delete a backup archive"},
      {"POST", "/shared/members/list", "vault.read", &VaultApp::ListMembers, "List members of a shared vault"},
      {"POST", "/shared/invite", "vault.write", &VaultApp::InviteMember, "Invite a user to a shared vault"},
      {"POST", "/shared/accept", "vault.write", &VaultApp::AcceptInvite, "Accept a shared vault invitation"},
      {"POST", "/shared/revoke", "vault.write", &VaultApp::RevokeMember, "Revoke a member from a shared vault"},
      {"POST", "/shared/leave", "vault.write", &VaultApp::LeaveVault, "Leave a shared vault"},
      {"POST", "/shared/policy", "vault.write", &VaultApp::UpdatePolicy, "Update shared vault policy"},
      {"GET", "/shared/lookup", "vault.read", &VaultApp::LookupUser, "Look up a user by email"},
      {"POST", "/device-keys/register", "vault.write", &VaultApp::DeviceKeysRegister,
       "Register a phone device key with an enroll token"},
      {"GET", "/device-keys/pending-challenges", "vault.read", &VaultApp::DevicePendingChallengesList,
       "List pending unlock challenges for this user's active device keys"},
      {"POST", "/device-unlock/challenge/:id/respond", "vault.write", &VaultApp::DeviceUnlockRespond,
       "Approve a pending unlock challenge (releases the wrapped key)"},
      {"POST", "/device-unlock/challenge/:id/deny", "vault.write", &VaultApp::DeviceUnlockDeny,
       "Deny a pending unlock challenge"},
      {"POST", "/device-keys/enroll-start", "vault.devicekeys", &VaultApp::DeviceKeyEnrollStart,
       "Mint a phone-enroll token for a vault"},
      {"POST", "/device-keys/enroll-status", "vault.read", &VaultApp::DeviceKeyEnrollStatus,
       "Poll phone enrollment status for a token"},
      {"POST", "/device-keys/seal", "vault.devicekeys", &VaultApp::DeviceKeySeal,
       "Seal the vault key to a registered phone key"},
      {"POST", "/device-keys/delete", "vault.devicekeys", &VaultApp::DeviceKeyDelete, "Revoke a phone device key"},
      {"POST", "/device-unlock/challenge", "vault.devicekeys", &VaultApp::DeviceUnlockCreateChallenge,
       "Create a phone unlock challenge"},
      {"GET", "/device-unlock/challenge/:id", "vault.read", &VaultApp::DeviceUnlockChallengeStatus,
       "Poll a phone unlock challenge"},
  };
  static_assert(std::size(kEndpoints) == 45);
  for (const Endpoint& e : kEndpoints) {
    auto handler = e.handler;
    externalapi::EndpointBuilder b = externalapi::Register();
    b.AppWithIDs(std::string(kAppID), "vault");
    if (std::string_view(e.method) == "GET") {
      b.GET(e.path);
    } else {
      b.POST(e.path);
    }
    if (auto err = b.Scope(e.scope)
                       .Description(e.description)
                       .Version("v1")
                       .RequireAuth(true)
                       .RateLimit(10, 20, "api_key")
                       .Handler([this, handler](web::Ctx& c) { (this->*handler)(c); })
                       .Build()) {
      return err;
    }
  }
  return {};
}

}  // namespace vault
