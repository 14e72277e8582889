#pragma once
// The vault's records: vaults, their entries and folders, the members of
// shared vaults, attachments, backups, device keys, unlock challenges and
// device enrolment tokens, each in its table of the main database.
//
// The vault is zero-knowledge: salts, derivation parameters, verifiers,
// wrapped keys and ciphertexts are client-made texts that the server stores
// and returns unchanged and never interprets. Salts travel as the standard
// Base64 text the client sent (null when never sent); derivation parameters
// are any JSON, kept in one stable form. The server reads only owners,
// member states, dates and an entry's type.
//
//   vault::types::Vault v{.UserID = uid, .Name = "Main", .Verifier = "..."};
//   h.Insert(v);   // v.ID set by the database
//
// Nullable times are std::optional and left out of JSON when absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"

namespace vault::types {

/// Member roles and states.
inline constexpr std::string_view kRoleOwner = "owner";
inline constexpr std::string_view kRoleMember = "member";
inline constexpr std::string_view kStatusPending = "pending";
inline constexpr std::string_view kStatusActive = "active";
inline constexpr std::string_view kStatusRevoked = "revoked";

/// The entry types, as the "oneof" rule of an entry body lists them.
inline constexpr std::string_view kEntryTypeRule =
    "oneof=login mnemonic apiKey privateKey contract backupCodes note creditCard identity bankAccount sshKey";

/// One vault: a personal vault with its own key material, or a shared vault
/// whose key material lives on its member rows (those fields stay blank
/// here).
struct Vault {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Name;
  std::string Icon;
  std::optional<std::string> KdfSalt;  // standard Base64 text
  json::Raw KdfParams;
  std::string Verifier;
  std::string RecoveryVerifier;
  std::string WrappedMasterByRecovery;
  std::optional<std::string> SensitiveKdfSalt;
  std::string SensitiveVerifier;
  std::string WrappedSensitiveByRecovery;
  bool BreachCheckEnabled = false;
  bool IsShared = false;
  bool AllowMemberSensitive = false;
  global::Time RevisionDate;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  std::optional<global::Time> DeletedAt;
  static void Describe(rec::Record<Vault>& r);
};

/// One secret item; only its type is readable by the server.
struct VaultEntry {
  std::uint64_t ID = 0;
  std::uint64_t VaultID = 0;
  std::uint64_t UserID = 0;
  std::string Type;
  std::string WrappedDEK;
  std::string Ciphertext;
  global::Time RevisionDate;
  std::optional<global::Time> DeletedAt;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  global::Time LastAccessed;
  std::uint64_t AccessCount = 0;
  static void Describe(rec::Record<VaultEntry>& r);
};

/// One folder; its name and parent live in its ciphertext.
struct Folder {
  std::uint64_t ID = 0;
  std::uint64_t VaultID = 0;
  std::uint64_t UserID = 0;
  std::string WrappedDEK;
  std::string Ciphertext;
  global::Time RevisionDate;
  std::optional<global::Time> DeletedAt;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<Folder>& r);
};

/// One user's place in a shared vault, the owner's included. The invite
/// hash and the invite-wrapped key never reach JSON.
struct VaultMember {
  std::uint64_t ID = 0;
  std::uint64_t VaultID = 0;
  std::uint64_t UserID = 0;
  std::string Role;
  std::string Status;
  std::optional<std::string> KdfSalt;
  json::Raw KdfParams;
  std::string Verifier;
  std::string WrappedVaultKey;
  std::string RecoveryVerifier;
  std::string WrappedVaultKeyByRecovery;
  std::optional<std::string> SensitiveKdfSalt;
  std::string SensitiveVerifier;
  std::string WrappedSensitiveByRecovery;
  std::string InviteCodeHash;
  std::string WrappedVaultKeyInvite;
  global::Time CreatedAt;
  std::optional<global::Time> AcceptedAt;
  std::optional<global::Time> RevokedAt;
  static void Describe(rec::Record<VaultMember>& r);
};

/// An encrypted file of an entry; its file name on disk never reaches JSON.
struct Attachment {
  std::uint64_t ID = 0;
  std::uint64_t EntryID = 0;
  std::uint64_t VaultID = 0;
  std::uint64_t UserID = 0;
  std::string WrappedDEK;
  std::int64_t SizeBytes = 0;
  std::string DiskFilename;
  global::Time CreatedAt;
  static void Describe(rec::Record<Attachment>& r);
};

/// One backup archive of a vault.
struct VaultBackup {
  std::uint64_t ID = 0;
  std::uint64_t VaultID = 0;
  std::uint64_t UserID = 0;
  std::string Filename;
  std::int64_t SizeBytes = 0;
  std::int64_t EntryCount = 0;
  std::int64_t FolderCount = 0;
  std::int64_t AttachmentCount = 0;
  std::int64_t AttachmentBytes = 0;
  std::string Sha256;
  std::string Status;
  std::string LastError;
  std::vector<std::string> Warnings;
  global::Time CreatedAt;
  static void Describe(rec::Record<VaultBackup>& r);
};

/// A phone's key for one vault.
struct VaultDeviceKey {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t VaultID = 0;
  std::string DeviceName;
  std::string PublicKey;
  std::string SealedKey;
  std::string State;
  std::uint64_t APIKeyID = 0;  // the API key the phone registered with
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<VaultDeviceKey>& r);
};

/// A request to unlock a vault with a phone.
struct VaultUnlockChallenge {
  std::string ID;
  std::uint64_t KeyID = 0;
  std::uint64_t UserID = 0;
  std::uint64_t VaultID = 0;
  std::string PcPubKey;
  std::string State;
  std::string RespEphemeralPub;
  std::string RespCiphertext;
  global::Time CreatedAt;
  global::Time ExpiresAt;
  static void Describe(rec::Record<VaultUnlockChallenge>& r);
};

/// A short-lived token that pairs a phone with a vault.
struct VaultDeviceEnrollToken {
  std::string Token;
  std::uint64_t UserID = 0;
  std::uint64_t VaultID = 0;
  std::string State;
  global::Time CreatedAt;
  global::Time ExpiresAt;
  static void Describe(rec::Record<VaultDeviceEnrollToken>& r);
};

/// One line of a shared vault's member list.
struct MemberInfo {
  std::uint64_t UserID = 0;
  std::string Username;
  std::string Role;
  std::string Status;
  static void Describe(rec::Record<MemberInfo>& r);
};

/// Every table record of the vault, in creation order.
const std::vector<const rec::RecordInfo*>& Models();

}  // namespace vault::types
