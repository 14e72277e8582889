#include "apps/plugin_repo/types/records.hpp"

#include "enc/enc.hpp"
#include "global/format.hpp"

namespace plugin_repo {

void RepoPluginRepo::Describe(rec::Record<RepoPluginRepo>& r) {
  r.Name("types.RepoPluginRepo").Table("plugin_repo_repos");
  r.Field("ID", &RepoPluginRepo::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Name", &RepoPluginRepo::Name).Json("name").Rules("required");
  r.Field("Slug", &RepoPluginRepo::Slug).Json("slug").Rules("required");
  r.Field("Description", &RepoPluginRepo::Description).Json("description");
  r.Field("IsPublic", &RepoPluginRepo::IsPublic).Json("isPublic");
  r.Field("RequiresReview", &RepoPluginRepo::RequiresReview).Json("requiresReview");
  r.Field("NotificationEmail", &RepoPluginRepo::NotificationEmail).Json("notificationEmail");
  r.Field("OwnerID", &RepoPluginRepo::OwnerID).Json("ownerId").Default("0");
  r.Field("IndexSeq", &RepoPluginRepo::IndexSeq).Json("indexSeq").Default("0");
  r.Field("IndexIssuedAt", &RepoPluginRepo::IndexIssuedAt).Json("indexIssuedAt");
  r.Field("CreatedAt", &RepoPluginRepo::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &RepoPluginRepo::UpdatedAt).Json("updatedAt");
  r.Field("DeletedAt", &RepoPluginRepo::DeletedAt).Json("deletedAt").OmitEmpty().Index();
}

void RepoPluginEntry::Describe(rec::Record<RepoPluginEntry>& r) {
  r.Name("types.RepoPluginEntry").Table("plugin_repo_entries");
  r.Field("ID", &RepoPluginEntry::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("PluginID", &RepoPluginEntry::PluginID).Json("pluginId").Rules("required");
  r.Field("AppID", &RepoPluginEntry::AppID).Json("appId").Rules("required");
  r.Field("Category", &RepoPluginEntry::Category).Json("category");
  r.Field("Name", &RepoPluginEntry::Name).Json("name").Rules("required");
  r.Field("Description", &RepoPluginEntry::Description).Json("description");
  r.Field("Author", &RepoPluginEntry::Author).Json("author");
  r.Field("Repository", &RepoPluginEntry::Repository).Json("repository");
  r.Field("Version", &RepoPluginEntry::Version).Json("version");
  r.Field("Tags", &RepoPluginEntry::Tags).Json("tags").JsonColumn();
  r.Field("Contacts", &RepoPluginEntry::Contacts).Json("contacts").JsonColumn();
  r.Field("Resources", &RepoPluginEntry::Resources).Json("resources").JsonColumn();
  r.Field("Features", &RepoPluginEntry::Features).Json("features").JsonColumn();
  r.Field("Repos", &RepoPluginEntry::Repos).Json("repos").OmitEmpty().NoColumn();
  r.Field("DevKeyID", &RepoPluginEntry::DevKeyID).Json("devKeyId").OmitEmpty().Index();
  r.Field("Active", &RepoPluginEntry::Active).Json("active").Default("true");
  r.Field("CreatedAt", &RepoPluginEntry::CreatedAt).Json("createdAt");
  r.Field("UpdatedAt", &RepoPluginEntry::UpdatedAt).Json("updatedAt");
  r.Field("DeletedAt", &RepoPluginEntry::DeletedAt).Json("deletedAt").OmitEmpty().Index();
}

void RepoAssociation::Describe(rec::Record<RepoAssociation>& r) {
  r.Name("types.RepoAssociation").Table("plugin_repo_associations");
  r.Field("RepoPluginEntryID", &RepoAssociation::RepoPluginEntryID).PrimaryKey();
  r.Field("RepoPluginRepoID", &RepoAssociation::RepoPluginRepoID).PrimaryKey().Index();
}

void RepoPluginRelease::Describe(rec::Record<RepoPluginRelease>& r) {
  r.Name("types.RepoPluginRelease").Table("plugin_repo_releases");
  r.Field("ID", &RepoPluginRelease::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("PluginEntryID", &RepoPluginRelease::PluginEntryID).Json("pluginEntryId").Index();
  r.Field("Version", &RepoPluginRelease::Version).Json("version").Rules("required");
  r.Field("Sha256", &RepoPluginRelease::Sha256).Json("sha256").Rules("required");
  r.Field("Channel", &RepoPluginRelease::Channel).Json("channel");
  r.Field("Yanked", &RepoPluginRelease::Yanked).Json("yanked");
  r.Field("Changelog", &RepoPluginRelease::Changelog).Json("changelog");
  r.Field("ReleaseDate", &RepoPluginRelease::ReleaseDate).Json("releaseDate");
  r.Field("CreatedAt", &RepoPluginRelease::CreatedAt).Json("createdAt");
  r.Field("FileSize", &RepoPluginRelease::FileSize).Json("fileSize");
  r.Field("Ticket", &RepoPluginRelease::Ticket).Json("ticket").OmitEmpty();
  r.Field("TicketSig", &RepoPluginRelease::TicketSig).Json("ticketSig").OmitEmpty();
  r.Field("DeletedAt", &RepoPluginRelease::DeletedAt).Json("deletedAt").OmitEmpty().Index();
}

void RepoFile::Describe(rec::Record<RepoFile>& r) {
  r.Name("types.RepoFile").Table("plugin_repo_files");
  r.Field("ID", &RepoFile::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("Sha256", &RepoFile::Sha256).Json("sha256").UniqueIndex();
  r.Field("FilePath", &RepoFile::FilePath).Json("filePath");
  r.Field("FileSize", &RepoFile::FileSize).Json("fileSize");
  r.Field("UploadedBy", &RepoFile::UploadedBy).Json("uploadedBy").Default("0").Index();
  r.Field("CreatedAt", &RepoFile::CreatedAt).Json("createdAt");
}

void DevKey::Describe(rec::Record<DevKey>& r) {
  r.Name("types.DevKey").Table("plugin_repo_dev_keys");
  r.Field("ID", &DevKey::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("PluginRepoID", &DevKey::PluginRepoID).Json("pluginRepoId").NotNull().Index();
  r.Field("Key", &DevKey::Key).Json("key").NotNull().UniqueIndex();
  r.Field("Name", &DevKey::Name).Json("name").NotNull();
  r.Field("Email", &DevKey::Email).Json("email").NotNull();
  r.Field("Secret", &DevKey::Secret).Json("secret").OmitEmpty().NoColumn();
  r.Field("SecretEncrypted", &DevKey::SecretEncrypted).NoJson().NotNull();
  r.Field("Scopes", &DevKey::Scopes).Json("scopes").JsonColumn().NotNull();
  r.Field("CreatedAt", &DevKey::CreatedAt).Json("createdAt");
  r.Field("CreatedBy", &DevKey::CreatedBy).Json("createdBy");
  r.Field("RevokedAt", &DevKey::RevokedAt).Json("revokedAt").OmitEmpty();
  r.Field("RevokedBy", &DevKey::RevokedBy).Json("revokedBy").OmitEmpty();
  r.Field("RevokeReason", &DevKey::RevokeReason).Json("revokeReason").OmitEmpty();
}

global::Error SealDevKey(DevKey& k) {
  if (k.Secret.empty()) return {};
  auto sealed = enc::ForSystem()->Encrypt(k.Secret);
  if (!sealed.ok()) return global::Errorf("failed to encrypt developer key secret: %w", sealed.error());
  k.SecretEncrypted = std::move(sealed).value();
  k.SetDecryptedSecret(std::move(k.Secret));
  k.Secret.clear();
  return {};
}

global::Error OpenDevKey(DevKey& k) {
  if (k.SecretEncrypted.empty()) {
    k.SetDecryptedSecret({});
    return {};
  }
  auto plain = enc::ForSystem()->Decrypt(k.SecretEncrypted);
  if (!plain.ok()) return global::Errorf("failed to decrypt developer key secret: %w", plain.error());
  k.SetDecryptedSecret(std::move(plain).value());
  return {};
}

void RepoAuthorKey::Describe(rec::Record<RepoAuthorKey>& r) {
  r.Name("types.RepoAuthorKey").Table("plugin_repo_author_keys");
  r.Field("ID", &RepoAuthorKey::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("PluginRepoID", &RepoAuthorKey::PluginRepoID).Json("pluginRepoId").NotNull().Index();
  r.Field("DevKeyID", &RepoAuthorKey::DevKeyID).Json("devKeyId").OmitEmpty().Index();
  r.Field("KeyID", &RepoAuthorKey::KeyID).Json("keyId").NotNull().UniqueIndex("idx_author_key_repo");
  r.Field("Pubkey", &RepoAuthorKey::Pubkey).Json("pubkey").NotNull();
  r.Field("Name", &RepoAuthorKey::Name).Json("name");
  r.Field("KeyVersion", &RepoAuthorKey::KeyVersion).Json("keyVersion").NotNull();
  r.Field("MinKeyVersion", &RepoAuthorKey::MinKeyVersion).Json("minKeyVersion").NotNull().Default("1");
  r.Field("Revoked", &RepoAuthorKey::Revoked).Json("revoked").NotNull().Default("false");
  r.Field("RevokedAt", &RepoAuthorKey::RevokedAt).Json("revokedAt").OmitEmpty();
  r.Field("CreatedAt", &RepoAuthorKey::CreatedAt).Json("createdAt");
}

void Submission::Describe(rec::Record<Submission>& r) {
  r.Name("types.Submission").Table("plugin_repo_submissions");
  r.Field("ID", &Submission::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("DevKeyID", &Submission::DevKeyID).Json("devKeyId").NotNull().Index();
  r.Field("PluginRepoID", &Submission::PluginRepoID).Json("pluginRepoId").NotNull().Index();
  r.Field("Kind", &Submission::Kind).Json("kind").NotNull();
  r.Field("Payload", &Submission::Payload).Json("payload");
  r.Field("Sha256", &Submission::Sha256).Json("sha256").OmitEmpty();
  r.Field("Status", &Submission::Status).Json("status").NotNull().Default("'pending'").Index();
  r.Field("RejectionReason", &Submission::RejectionReason).Json("rejectionReason").OmitEmpty();
  r.Field("SubmittedAt", &Submission::SubmittedAt).Json("submittedAt");
  r.Field("DecidedAt", &Submission::DecidedAt).Json("decidedAt").OmitEmpty();
  r.Field("DecidedBy", &Submission::DecidedBy).Json("decidedBy").OmitEmpty();
}

void RepoSigningKey::Describe(rec::Record<RepoSigningKey>& r) {
  r.Name("plugin_repo.repoSigningKey");
  r.Field("KeyID", &RepoSigningKey::KeyID).Json("keyId");
  r.Field("Pubkey", &RepoSigningKey::Pubkey).Json("pubkey");
  r.Field("Privkey", &RepoSigningKey::Privkey).Json("privkey");
}

void IndexAuthor::Describe(rec::Record<IndexAuthor>& r) {
  r.Name("plugin_repo.indexAuthor");
  r.Field("Pubkey", &IndexAuthor::Pubkey).Json("pubkey");
  r.Field("Name", &IndexAuthor::Name).Json("name").OmitEmpty();
  r.Field("KeyVersion", &IndexAuthor::KeyVersion).Json("keyVersion");
  r.Field("MinKeyVersion", &IndexAuthor::MinKeyVersion).Json("minKeyVersion");
  r.Field("Revoked", &IndexAuthor::Revoked).Json("revoked");
}

void IndexMeta::Describe(rec::Record<IndexMeta>& r) {
  r.Name("plugin_repo.indexMeta");
  r.Field("PluginID", &IndexMeta::PluginID).Json("pluginId");
  r.Field("Name", &IndexMeta::Name).Json("name");
  r.Field("AppID", &IndexMeta::AppID).Json("appId");
  r.Field("Category", &IndexMeta::Category).Json("category");
  r.Field("Description", &IndexMeta::Description).Json("description");
  r.Field("Author", &IndexMeta::Author).Json("author");
  r.Field("Version", &IndexMeta::Version).Json("version");
  r.Field("Repository", &IndexMeta::Repository).Json("repository");
  r.Field("Tags", &IndexMeta::Tags).Json("tags");
  r.Field("Contacts", &IndexMeta::Contacts).Json("contacts");
  r.Field("Resources", &IndexMeta::Resources).Json("resources");
  r.Field("Features", &IndexMeta::Features).Json("features");
  r.Field("Chain", &IndexMeta::Chain).Json("chain");
}

void IndexPlugin::Describe(rec::Record<IndexPlugin>& r) {
  r.Name("plugin_repo.repoIndexPlugin");
  r.Field("Meta", &IndexPlugin::Meta).Json("meta");
  r.Field("Releases", &IndexPlugin::Releases).Json("releases");
}

void RepoIndex::Describe(rec::Record<RepoIndex>& r) {
  r.Name("plugin_repo.repoIndexOutput");
  r.Field("RepoName", &RepoIndex::RepoName).Json("repoName");
  r.Field("Seq", &RepoIndex::Seq).Json("seq");
  r.Field("IssuedAt", &RepoIndex::IssuedAt).Json("issuedAt");
  r.Field("Authors", &RepoIndex::Authors).Json("authors").OmitEmpty();
  r.Field("Plugins", &RepoIndex::Plugins).Json("plugins");
}

}  // namespace plugin_repo
