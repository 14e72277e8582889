#pragma once
// The vault app: zero-knowledge personal and shared vaults of client-
// encrypted entries and folders in the main database. The browser reaches
// it under `/api/vault`, paired clients with signed API-key requests under
// `/extapi/vault/v1`; both paths run the same handlers, which take the
// caller from the session or else from the API key.
//
// One instance for the run, constructed empty; `Setup` runs once on the
// start-up path. Handlers run concurrently on the server's workers and
// share no state of the app's own beyond the settings store.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appcore/app.hpp"
#include "apps/vault/internal/locks.hpp"
#include "apps/vault/internal/window.hpp"
#include "apps/vault/types/records.hpp"
#include "conf/config.hpp"
#include "db/db.hpp"
#include "externalapi/caller.hpp"
#include "global/error.hpp"
#include "web/ctx.hpp"

namespace vault {

inline constexpr std::string_view kAppID = "brimel_vault";

/// The ID of the API key a signed request came with; 0 on the browser path.
std::uint64_t CallingAPIKeyID(web::Ctx& c);

/// The refusals of RevokeMemberDB.
extern const global::Error kErrNotVaultOwner;
extern const global::Error kErrRevokeOwner;
extern const global::Error kErrNoMemberToRevoke;

/// Revokes the target's active membership or pending invitation of a vault
/// the acting user owns (a deleted one too): status "revoked", the
/// invitation's hash and wrapped key emptied, the key material kept.
global::Error RevokeMemberDB(const db::DB& h, std::uint64_t user_id, std::uint64_t vault_id,
                             std::uint64_t target_user_id);

/// The random bytes of an enrolment token or unlock challenge ID: 35
/// URL-safe Base64 characters.
inline constexpr std::size_t kTokenBytes = 26;

/// `length` random bytes in URL-safe Base64 without padding.
global::Result<std::string> NewURLSafeToken(std::size_t length);

/// The refusals of the device-key functions.
extern const global::Error kErrEnrollTokenInvalid;
extern const global::Error kErrDeviceKeyNotFound;
extern const global::Error kErrDeviceKeyState;

struct DeviceEnrollStart {
  std::string Token;
  std::string VaultName;
  static void Describe(rec::Record<DeviceEnrollStart>& r);
};

/// "pending", "registered" (with the new key) or "expired".
struct DeviceEnrollStatus {
  std::string State;
  std::uint64_t KeyID = 0;
  std::string PublicKey;
  std::string DeviceName;
  static void Describe(rec::Record<DeviceEnrollStatus>& r);
};

/// Deletes the enrolment tokens whose ten minutes are over.
void PurgeExpiredEnrollTokens(const db::DB& h);
/// A ten-minute token pairing a phone with a vault the user can reach;
/// internal::kErrVaultNotOwned otherwise.
global::Result<DeviceEnrollStart> EnrollStartDB(const db::DB& h, std::uint64_t user_id, std::uint64_t vault_id);
/// The token's state as its user sees it; never fails.
DeviceEnrollStatus EnrollStatusDB(const db::DB& h, std::uint64_t user_id, const std::string& token);
/// Claims the user's pending, unexpired token (once) and stores the phone's
/// key, pending, with the API key it came with.
global::Result<types::VaultDeviceKey> RegisterDeviceKeyDB(const db::DB& h, std::uint64_t user_id,
                                                          const std::string& token, const std::string& public_key,
                                                          const std::string& device_name, std::uint64_t api_key_id);
/// Seals the vault key to a pending key of the user; it becomes active.
global::Error SealDeviceKeyDB(const db::DB& h, std::uint64_t user_id, std::uint64_t key_id,
                              const std::string& sealed_key);
/// The user's keys of the vault, every state, newest first.
global::Result<std::vector<types::VaultDeviceKey>> ListDeviceKeysDB(const db::DB& h, std::uint64_t user_id,
                                                                    std::uint64_t vault_id);
/// Revokes a key of the user (the row stays) and drops its pending unlock
/// challenges.
global::Error DeleteDeviceKeyDB(const db::DB& h, std::uint64_t user_id, std::uint64_t key_id);

/// The refusals of the unlock-challenge functions (besides
/// kErrDeviceKeyNotFound and kErrDeviceKeyState, which also names an
/// answered challenge).
extern const global::Error kErrTooManyChallenges;
extern const global::Error kErrChallengeNotFound;

struct DeviceChallenge {
  std::string ChallengeID;
  global::Time ExpiresAt;
  static void Describe(rec::Record<DeviceChallenge>& r);
};

/// "pending", "approved" (with the phone's answer), "denied" or "expired".
struct DeviceChallengeStatus {
  std::string State;
  std::string EphemeralPub;
  std::string Ciphertext;
  static void Describe(rec::Record<DeviceChallengeStatus>& r);
};

struct DevicePendingChallenge {
  std::string ChallengeID;
  std::uint64_t KeyID = 0;
  std::string VaultName;
  global::Time CreatedAt;
  std::string SealedKey;
  std::string PcPubKey;
  static void Describe(rec::Record<DevicePendingChallenge>& r);
};

struct DevicePendingChallenges {
  std::vector<DevicePendingChallenge> Challenges;
  static void Describe(rec::Record<DevicePendingChallenges>& r);
};

/// Deletes every challenge whose 120 seconds are over.
void PurgeExpiredUnlockChallenges(const db::DB& h);
/// A challenge for an active key of the user and vault; at most five of the
/// user's are pending at a time.
global::Result<types::VaultUnlockChallenge> CreateUnlockChallengeDB(const db::DB& h, std::uint64_t user_id,
                                                                    std::uint64_t key_id, std::uint64_t vault_id,
                                                                    const std::string& pc_pub_key);
/// The challenge's state as its user sees it; never fails.
DeviceChallengeStatus UnlockChallengeStatusDB(const db::DB& h, std::uint64_t user_id, const std::string& id);
/// The user's pending challenges of active keys, oldest first, each with
/// its key's sealed key.
global::Result<DevicePendingChallenges> PendingUnlockChallengesDB(const db::DB& h, std::uint64_t user_id);
/// Approves (or denies) a pending challenge of the user, only for the API
/// key that registered the challenge's device key: kErrDeviceKeyState when
/// it was answered, kErrChallengeNotFound when it is gone or not this
/// key's.
global::Error RespondUnlockChallengeDB(const db::DB& h, std::uint64_t user_id, std::uint64_t api_key_id,
                                       const std::string& id, const std::string& ephemeral_pub,
                                       const std::string& ciphertext);
global::Error DenyUnlockChallengeDB(const db::DB& h, std::uint64_t user_id, std::uint64_t api_key_id,
                                    const std::string& id);

/// The refusals of an upload, whose texts are the replies' data.
extern const global::Error kErrAttachmentTooLarge;
extern const global::Error kErrAttachmentLimit;

/// The upload limits in bytes and files; 0 or less is no limit.
struct AttachmentLimits {
  std::int64_t max_bytes = 0;
  std::int64_t max_per_entry = 0;
  std::int64_t vault_cap_bytes = 0;
};

/// The directory of the attachment files (one sub-directory per vault).
std::string AttachmentRoot();
/// The largest upload body for a file limit of `max_kb` KiB: its Base64
/// form plus 64 KiB for the rest of the JSON.
std::int64_t AttachmentUploadBodyLimit(std::int64_t max_kb);
/// Checks the limits, writes the file, then its row (a failed insert
/// removes the file). internal::kErrRecordNotFound when the entry is not
/// the user's to reach.
global::Result<types::Attachment> UploadAttachmentDB(const db::DB& h, std::uint64_t user_id, std::uint64_t entry_id,
                                                     const std::string& wrapped_dek, std::string_view bytes,
                                                     const AttachmentLimits& limits);
/// The attachment when its vault is the user's to reach, else
/// internal::kErrRecordNotFound.
global::Result<types::Attachment> FindAttachmentWithVaultAccess(const db::DB& h, std::uint64_t user_id,
                                                                std::uint64_t id);
/// Deletes the attachment rows of `where` in one statement, then their
/// files; failures are ignored.
void RemoveAttachments(const db::DB& h, std::string_view where, const db::Args& args);
/// Removes the attachments whose entry is gone, rows and files, then the
/// files under the attachments root that no row names.
void SweepOrphanAttachments(const db::DB& h);

/// A run refused because another run of the same vault is in progress.
extern const global::Error kErrBackupRunning;
/// The scheduler task of the hourly sweep.
inline constexpr std::string_view kBackupSweepTaskID = "vault-backup-sweep";

/// A user's backup settings.
struct BackupSettings {
  bool enabled = false;
  std::int64_t interval_hours = 24;
  /// Successful archives kept per vault; 0 or less keeps all.
  std::int64_t keep_last = 7;
  bool include_attachments = true;
};
BackupSettings BackupSettingsFor(const conf::Config& cfg, std::uint64_t user_id);

/// The directory of the archives (one sub-directory per vault).
std::string BackupRoot();
/// One run without the vault's lock: the archive, then its row ("failed"
/// with the cut error text when the archive could not be made), then the
/// prune. internal::kErrRecordNotFound when the vault is gone.
global::Result<types::VaultBackup> RunBackupDB(const db::DB& h, std::uint64_t vault_id, const BackupSettings& s,
                                               global::Time run_time);
/// Keeps the newest `keep_last` successful runs (all when 0 or less) and the
/// newest three failed ones, removing the others with their archives.
void PruneBackupsDB(const db::DB& h, std::uint64_t vault_id, std::int64_t keep_last);
/// Whether the vault's newest run (any status) is at least the interval
/// older than `now`, or there is none.
bool BackupDue(const db::DB& h, std::uint64_t vault_id, std::int64_t interval_hours, global::Time now);
/// Removes every run of the vault with its archive.
void RemoveVaultBackups(const db::DB& h, std::uint64_t vault_id);

class VaultApp : public apps::App {
 public:
  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "vault"; }
  /// One entry per vault the user owns or is an active member of, oldest
  /// first; empty when the read fails.
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t user_id) const override;
  std::string Author() const override;
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again, so that a user who signed up after the
  /// start has their rows.
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override;
  std::string Description() const override { return "Zero-knowledge password and seed vault for crypto traders."; }
  std::string Icon() const override { return "vault"; }
  std::string Name() const override { return "Vault"; }
  /// Settings store, tables, settings, browser routes, external endpoints
  /// (whose refusal is the result).
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "0.1.0"; }

  // Vaults (vaults.cpp).
  void CreateVault(web::Ctx& c);
  void ListVaults(web::Ctx& c);
  void UpdateVault(web::Ctx& c);
  void DeleteVault(web::Ctx& c);
  // Entries and folders (entries.cpp).
  void CreateEntry(web::Ctx& c);
  void CreateEntriesBatch(web::Ctx& c);
  void ListEntries(web::Ctx& c);
  void UpdateEntry(web::Ctx& c);
  void UpdateEntriesBatch(web::Ctx& c);
  void DeleteEntry(web::Ctx& c);
  void PurgeEntry(web::Ctx& c);
  void RestoreEntry(web::Ctx& c);
  void TouchEntry(web::Ctx& c);
  void CreateFolder(web::Ctx& c);
  void ListFolders(web::Ctx& c);
  void UpdateFolder(web::Ctx& c);
  void DeleteFolder(web::Ctx& c);
  void PurgeFolder(web::Ctx& c);
  void RestoreFolder(web::Ctx& c);
  // Sync (sync.cpp).
  void SyncVault(web::Ctx& c);
  void VaultRevisionDate(web::Ctx& c);
  // Members and invitations (shared.cpp).
  void ListMembers(web::Ctx& c);
  void InviteMember(web::Ctx& c);
  /// The first step (no verifier) hands out the invite-wrapped key, the
  /// second activates the membership. Ten failed attempts of a user in a
  /// minute close the door to that user until the minute is over.
  void AcceptInvite(web::Ctx& c);
  void RevokeMember(web::Ctx& c);
  void LeaveVault(web::Ctx& c);
  void UpdatePolicy(web::Ctx& c);
  void EnableMemberSensitiveTier(web::Ctx& c);
  /// At most 30 lookups per user per minute: the answer tells whether an
  /// address has an account.
  void LookupUser(web::Ctx& c);
  // Device keys (devices.cpp).
  void DeviceKeyEnrollStart(web::Ctx& c);
  void DeviceKeyEnrollStatus(web::Ctx& c);
  /// The phone's call, on the external API only.
  void DeviceKeysRegister(web::Ctx& c);
  void DeviceKeySeal(web::Ctx& c);
  void DeviceKeysList(web::Ctx& c);
  void DeviceKeyDelete(web::Ctx& c);
  // Unlock challenges (challenges.cpp).
  void DeviceUnlockCreateChallenge(web::Ctx& c);
  void DeviceUnlockChallengeStatus(web::Ctx& c);
  /// The phone's calls, on the external API only.
  void DevicePendingChallengesList(web::Ctx& c);
  void DeviceUnlockRespond(web::Ctx& c);
  void DeviceUnlockDeny(web::Ctx& c);
  // Attachments (attachments.cpp).
  /// Refuses a declared body above AttachmentUploadBodyLimit first.
  void UploadAttachment(web::Ctx& c);
  void GetAttachment(web::Ctx& c);
  void ListAttachments(web::Ctx& c);
  void DeleteAttachment(web::Ctx& c);
  // Backups (backups.cpp).
  void ListBackups(web::Ctx& c);
  /// A run now, whatever the automatic setting says.
  void RunBackup(web::Ctx& c);
  /// Sends only the row's own archive.
  void DownloadBackup(web::Ctx& c);
  void DeleteBackup(web::Ctx& c);
  /// The vault's run lock when no run holds it, else an empty lock.
  std::unique_lock<std::mutex> TryLockBackup(std::uint64_t vault_id);
  /// RunBackupDB under the vault's lock; kErrBackupRunning at once when a
  /// run of the vault is in progress.
  global::Result<types::VaultBackup> BackupNow(const db::DB& h, std::uint64_t vault_id, const BackupSettings& s,
                                               global::Time run_time);
  // The hourly sweep (sweep.cpp).
  /// The sweep that started at `now`: first the member rows of deleted
  /// vaults that were kept long enough go, then each vault of a user with
  /// automatic backups on whose run is due by the user's interval, one
  /// after another. Only the failure to list the users is returned.
  global::Error SweepBackups(const db::DB& h, global::Time now);
  /// One automatic run with its job card; a failure is logged and sent
  /// through the owner's chosen channel.
  void RunBackupWithJob(const db::DB& h, std::uint64_t owner, std::uint64_t vault_id, const BackupSettings& s);
  /// Sends the failure through the user's own configured channel, if any.
  void NotifyBackupFailure(std::uint64_t user_id, const std::string& label, const std::string& error);

 private:
  void SetupSettings();
  global::Error RegisterRoutes(web::RouteGroup& api);
  global::Error RegisterExtAPI();
  void RegisterBackupSweep();

  std::atomic<conf::Config*> cfg_{nullptr};
  internal::UserWindow accept_failures_{10, std::chrono::minutes(1)};
  internal::UserWindow lookups_{30, std::chrono::minutes(1)};
  internal::KeyedLocks backup_locks_;
  /// The millisecond of the last automatic run's job card: a card is named
  /// by its run's millisecond, and two runs in one millisecond take the
  /// next free one instead of the first card's name.
  std::atomic<std::int64_t> last_card_ms_{0};
};

}  // namespace vault
