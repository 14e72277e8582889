#include "apps/vault/types/records.hpp"

namespace vault::types {

void Vault::Describe(rec::Record<Vault>& r) {
  r.Name("types.Vault").Table("vault_vaults");
  r.Field("ID", &Vault::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Vault::UserID).Json("userId").NotNull().Index();
  r.Field("Name", &Vault::Name).Json("name").Rules("required,max=100");
  r.Field("Icon", &Vault::Icon).Json("icon").Rules("max=50");
  r.Field("KdfSalt", &Vault::KdfSalt).Json("kdfSalt");
  r.Field("KdfParams", &Vault::KdfParams).Json("kdfParams");
  r.Field("Verifier", &Vault::Verifier).Json("verifier").Rules("required");
  r.Field("RecoveryVerifier", &Vault::RecoveryVerifier).Json("recoveryVerifier");
  r.Field("WrappedMasterByRecovery", &Vault::WrappedMasterByRecovery).Json("wrappedMasterByRecovery");
  r.Field("SensitiveKdfSalt", &Vault::SensitiveKdfSalt).Json("sensitiveKdfSalt");
  r.Field("SensitiveVerifier", &Vault::SensitiveVerifier).Json("sensitiveVerifier");
  r.Field("WrappedSensitiveByRecovery", &Vault::WrappedSensitiveByRecovery).Json("wrappedSensitiveByRecovery");
  r.Field("BreachCheckEnabled", &Vault::BreachCheckEnabled).Json("breachCheckEnabled").Default("false");
  r.Field("IsShared", &Vault::IsShared).Json("isShared").Default("false");
  r.Field("AllowMemberSensitive", &Vault::AllowMemberSensitive).Json("allowMemberSensitive").Default("false");
  r.Field("RevisionDate", &Vault::RevisionDate).Json("revisionDate");
  r.Field("CreatedAt", &Vault::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &Vault::UpdatedAt).Json("updatedAt");
  r.Field("DeletedAt", &Vault::DeletedAt).Json("deletedAt").OmitEmpty().Index();
}

void VaultEntry::Describe(rec::Record<VaultEntry>& r) {
  r.Name("types.VaultEntry").Table("vault_entries");
  r.Field("ID", &VaultEntry::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("VaultID", &VaultEntry::VaultID).Json("vaultId").NotNull().Index();
  r.Field("UserID", &VaultEntry::UserID).Json("userId").NotNull().Index();
  r.Field("Type", &VaultEntry::Type).Json("type").Rules(std::string("required,") + std::string(kEntryTypeRule));
  r.Field("WrappedDEK", &VaultEntry::WrappedDEK).Json("wrappedDek").Column("wrapped_dek").Rules("required");
  r.Field("Ciphertext", &VaultEntry::Ciphertext).Json("ciphertext").Rules("required");
  r.Field("RevisionDate", &VaultEntry::RevisionDate).Json("revisionDate");
  r.Field("DeletedAt", &VaultEntry::DeletedAt).Json("deletedAt").OmitEmpty().Index();
  r.Field("CreatedAt", &VaultEntry::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &VaultEntry::UpdatedAt).Json("updatedAt");
  r.Field("LastAccessed", &VaultEntry::LastAccessed).Json("lastAccessed");
  r.Field("AccessCount", &VaultEntry::AccessCount).Json("accessCount").Default("0");
}

void Folder::Describe(rec::Record<Folder>& r) {
  r.Name("types.Folder").Table("vault_folders");
  r.Field("ID", &Folder::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("VaultID", &Folder::VaultID).Json("vaultId").NotNull().Index();
  r.Field("UserID", &Folder::UserID).Json("userId").NotNull().Index();
  r.Field("WrappedDEK", &Folder::WrappedDEK).Json("wrappedDek").Column("wrapped_dek").Rules("required");
  r.Field("Ciphertext", &Folder::Ciphertext).Json("ciphertext").Rules("required");
  r.Field("RevisionDate", &Folder::RevisionDate).Json("revisionDate");
  r.Field("DeletedAt", &Folder::DeletedAt).Json("deletedAt").OmitEmpty().Index();
  r.Field("CreatedAt", &Folder::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &Folder::UpdatedAt).Json("updatedAt");
}

void VaultMember::Describe(rec::Record<VaultMember>& r) {
  r.Name("types.VaultMember").Table("vault_members");
  r.Field("ID", &VaultMember::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("VaultID", &VaultMember::VaultID).Json("vaultId").NotNull().Index();
  r.Field("UserID", &VaultMember::UserID).Json("userId").NotNull().Index();
  r.Field("Role", &VaultMember::Role).Json("role");
  r.Field("Status", &VaultMember::Status).Json("status");
  r.Field("KdfSalt", &VaultMember::KdfSalt).Json("kdfSalt");
  r.Field("KdfParams", &VaultMember::KdfParams).Json("kdfParams");
  r.Field("Verifier", &VaultMember::Verifier).Json("verifier");
  r.Field("WrappedVaultKey", &VaultMember::WrappedVaultKey).Json("wrappedVaultKey");
  r.Field("RecoveryVerifier", &VaultMember::RecoveryVerifier).Json("recoveryVerifier");
  r.Field("WrappedVaultKeyByRecovery", &VaultMember::WrappedVaultKeyByRecovery).Json("wrappedVaultKeyByRecovery");
  r.Field("SensitiveKdfSalt", &VaultMember::SensitiveKdfSalt).Json("sensitiveKdfSalt");
  r.Field("SensitiveVerifier", &VaultMember::SensitiveVerifier).Json("sensitiveVerifier");
  r.Field("WrappedSensitiveByRecovery", &VaultMember::WrappedSensitiveByRecovery).Json("wrappedSensitiveByRecovery");
  r.Field("InviteCodeHash", &VaultMember::InviteCodeHash).NoJson();
  r.Field("WrappedVaultKeyInvite", &VaultMember::WrappedVaultKeyInvite).NoJson();
  r.Field("CreatedAt", &VaultMember::CreatedAt).Json("createdAt");
  r.Field("AcceptedAt", &VaultMember::AcceptedAt).Json("acceptedAt").OmitEmpty();
  r.Field("RevokedAt", &VaultMember::RevokedAt).Json("revokedAt").OmitEmpty();
}

void Attachment::Describe(rec::Record<Attachment>& r) {
  r.Name("types.Attachment").Table("vault_attachments");
  r.Field("ID", &Attachment::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("EntryID", &Attachment::EntryID).Json("entryId").NotNull().Index();
  r.Field("VaultID", &Attachment::VaultID).Json("vaultId").NotNull().Index();
  r.Field("UserID", &Attachment::UserID).Json("userId").NotNull();
  r.Field("WrappedDEK", &Attachment::WrappedDEK).Json("wrappedDek").Column("wrapped_dek").NotNull();
  r.Field("SizeBytes", &Attachment::SizeBytes).Json("sizeBytes").NotNull();
  r.Field("DiskFilename", &Attachment::DiskFilename).NoJson().NotNull();
  r.Field("CreatedAt", &Attachment::CreatedAt).Json("createdAt");
}

void VaultBackup::Describe(rec::Record<VaultBackup>& r) {
  r.Name("types.VaultBackup").Table("vault_backups");
  r.Field("ID", &VaultBackup::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("VaultID", &VaultBackup::VaultID).Json("vaultId").NotNull().Index();
  r.Field("UserID", &VaultBackup::UserID).Json("userId").NotNull().Index();
  r.Field("Filename", &VaultBackup::Filename).Json("filename");
  r.Field("SizeBytes", &VaultBackup::SizeBytes).Json("sizeBytes").NotNull().Default("0");
  r.Field("EntryCount", &VaultBackup::EntryCount).Json("entryCount").NotNull().Default("0");
  r.Field("FolderCount", &VaultBackup::FolderCount).Json("folderCount").NotNull().Default("0");
  r.Field("AttachmentCount", &VaultBackup::AttachmentCount).Json("attachmentCount").NotNull().Default("0");
  r.Field("AttachmentBytes", &VaultBackup::AttachmentBytes).Json("attachmentBytes").NotNull().Default("0");
  r.Field("Sha256", &VaultBackup::Sha256).Json("sha256").Column("sha256");
  r.Field("Status", &VaultBackup::Status).Json("status").Rules("required,oneof=success failed");
  r.Field("LastError", &VaultBackup::LastError).Json("lastError").OmitEmpty();
  r.Field("Warnings", &VaultBackup::Warnings).Json("warnings").OmitEmpty();
  r.Field("CreatedAt", &VaultBackup::CreatedAt).Json("createdAt");
}

void VaultDeviceKey::Describe(rec::Record<VaultDeviceKey>& r) {
  r.Name("types.VaultDeviceKey").Table("vault_device_keys");
  r.Field("ID", &VaultDeviceKey::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &VaultDeviceKey::UserID).Json("userId").NotNull().Index();
  r.Field("VaultID", &VaultDeviceKey::VaultID).Json("vaultId").NotNull().Index();
  r.Field("DeviceName", &VaultDeviceKey::DeviceName).Json("deviceName").Type("varchar(100)");
  r.Field("PublicKey", &VaultDeviceKey::PublicKey).Json("publicKey");
  r.Field("SealedKey", &VaultDeviceKey::SealedKey).Json("sealedKey");
  r.Field("State", &VaultDeviceKey::State).Json("state").NotNull().Index();
  r.Field("APIKeyID", &VaultDeviceKey::APIKeyID).NoJson();
  r.Field("CreatedAt", &VaultDeviceKey::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &VaultDeviceKey::UpdatedAt).Json("updatedAt");
}

void VaultUnlockChallenge::Describe(rec::Record<VaultUnlockChallenge>& r) {
  r.Name("types.VaultUnlockChallenge").Table("vault_unlock_challenges");
  r.Field("ID", &VaultUnlockChallenge::ID).Json("id").PrimaryKey().Size(64);
  r.Field("KeyID", &VaultUnlockChallenge::KeyID).Json("keyId").NotNull().Index();
  r.Field("UserID", &VaultUnlockChallenge::UserID).Json("userId").NotNull().Index();
  r.Field("VaultID", &VaultUnlockChallenge::VaultID).Json("vaultId").NotNull().Index();
  r.Field("PcPubKey", &VaultUnlockChallenge::PcPubKey).Json("pcPubKey");
  r.Field("State", &VaultUnlockChallenge::State).Json("state").NotNull().Index();
  r.Field("RespEphemeralPub", &VaultUnlockChallenge::RespEphemeralPub).Json("respEphemeralPub");
  r.Field("RespCiphertext", &VaultUnlockChallenge::RespCiphertext).Json("respCiphertext");
  r.Field("CreatedAt", &VaultUnlockChallenge::CreatedAt).Json("createdAt");
  r.Field("ExpiresAt", &VaultUnlockChallenge::ExpiresAt).Json("expiresAt").Index();
}

void VaultDeviceEnrollToken::Describe(rec::Record<VaultDeviceEnrollToken>& r) {
  r.Name("types.VaultDeviceEnrollToken").Table("vault_device_enroll_tokens");
  r.Field("Token", &VaultDeviceEnrollToken::Token).Json("token").PrimaryKey().Size(64);
  r.Field("UserID", &VaultDeviceEnrollToken::UserID).Json("userId").NotNull().Index();
  r.Field("VaultID", &VaultDeviceEnrollToken::VaultID).Json("vaultId").NotNull().Index();
  r.Field("State", &VaultDeviceEnrollToken::State).Json("state").NotNull().Index();
  r.Field("CreatedAt", &VaultDeviceEnrollToken::CreatedAt).Json("createdAt");
  r.Field("ExpiresAt", &VaultDeviceEnrollToken::ExpiresAt).Json("expiresAt").Index();
}

void MemberInfo::Describe(rec::Record<MemberInfo>& r) {
  r.Name("vault.MemberInfo");
  r.Field("UserID", &MemberInfo::UserID).Json("userId");
  r.Field("Username", &MemberInfo::Username).Json("username");
  r.Field("Role", &MemberInfo::Role).Json("role");
  r.Field("Status", &MemberInfo::Status).Json("status");
}

const std::vector<const rec::RecordInfo*>& Models() {
  static const std::vector<const rec::RecordInfo*> kModels = {
      &rec::Info<Vault>(),          &rec::Info<VaultEntry>(),           &rec::Info<Folder>(),
      &rec::Info<VaultMember>(),    &rec::Info<Attachment>(),           &rec::Info<VaultBackup>(),
      &rec::Info<VaultDeviceKey>(), &rec::Info<VaultUnlockChallenge>(), &rec::Info<VaultDeviceEnrollToken>(),
  };
  return kModels;
}

}  // namespace vault::types
