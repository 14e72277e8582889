#pragma once
// The plugin repository's stored records (repositories, plugin entries and
// their repository links, releases, uploaded files, developer keys, author
// keys, submissions) and the documents a repository serves: the signed
// index, its signing key record and the public key document.
//
// Repositories belong to the instance, not to a user: no table has a user
// column. `DeletedAt` is a deletion mark that the queries test explicitly;
// the daily purge removes marked rows after five days.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "global/rec.hpp"
#include "global/time.hpp"
#include "plugin_common/meta/meta.hpp"
#include "pluginmgr/repo/repo.hpp"

namespace plugin_repo {

/// A repository (table plugin_repo_repos).
struct RepoPluginRepo {
  std::uint64_t ID = 0;
  std::string Name;
  std::string Slug;
  std::string Description;
  bool IsPublic = false;
  bool RequiresReview = false;
  std::string NotificationEmail;
  /// The user who created it; 0 for repositories older than the column,
  /// which only an administrator manages.
  std::uint64_t OwnerID = 0;
  std::uint64_t IndexSeq = 0;
  global::Time IndexIssuedAt;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  std::optional<global::Time> DeletedAt;
  static void Describe(rec::Record<RepoPluginRepo>& r);
};

/// A plugin entry (table plugin_repo_entries); its descriptive fields are
/// those of the plugin manifest. `Repos` is filled only where a handler
/// loaded the entry's repositories with it.
struct RepoPluginEntry {
  std::uint64_t ID = 0;
  std::string PluginID;
  std::string AppID;
  std::string Category;
  std::string Name;
  std::string Description;
  std::string Author;
  std::string Repository;
  std::string Version;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<plugin_common::meta::AuthorContact>> Contacts;
  std::optional<plugin_common::meta::ResourceAccess> Resources;
  std::optional<std::vector<std::string>> Features;
  std::vector<RepoPluginRepo> Repos;
  std::optional<std::uint64_t> DevKeyID;
  bool Active = true;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  std::optional<global::Time> DeletedAt;
  static void Describe(rec::Record<RepoPluginEntry>& r);
};

/// One link of an entry to a repository (table plugin_repo_associations).
struct RepoAssociation {
  std::uint64_t RepoPluginEntryID = 0;
  std::uint64_t RepoPluginRepoID = 0;
  static void Describe(rec::Record<RepoAssociation>& r);
};

/// A release of an entry (table plugin_repo_releases).
struct RepoPluginRelease {
  std::uint64_t ID = 0;
  std::uint64_t PluginEntryID = 0;
  std::string Version;
  std::string Sha256;
  std::string Channel;
  bool Yanked = false;
  std::string Changelog;
  global::Time ReleaseDate;
  global::Time CreatedAt;
  std::int64_t FileSize = 0;
  std::string Ticket;
  std::string TicketSig;
  std::optional<global::Time> DeletedAt;
  static void Describe(rec::Record<RepoPluginRelease>& r);
};

/// One stored WASM file per distinct content (table plugin_repo_files).
struct RepoFile {
  std::uint64_t ID = 0;
  std::string Sha256;
  std::string FilePath;
  std::int64_t FileSize = 0;
  /// The user whose quota the file counts against (for a developer upload,
  /// the user who made the developer key); 0 for files older than the column.
  std::uint64_t UploadedBy = 0;
  global::Time CreatedAt;
  static void Describe(rec::Record<RepoFile>& r);
};

/// A developer key of one repository (table plugin_repo_dev_keys). The
/// plain secret travels in `Secret` only on its way in and once back to
/// the creator; the row keeps it sealed with the system key
/// (`SealDevKey`, `OpenDevKey`).
struct DevKey {
  std::uint64_t ID = 0;
  std::uint64_t PluginRepoID = 0;
  std::string Key;
  std::string Name;
  std::string Email;
  std::string Secret;
  std::string SecretEncrypted;
  std::vector<std::string> Scopes;
  global::Time CreatedAt;
  std::uint64_t CreatedBy = 0;
  std::optional<global::Time> RevokedAt;
  std::optional<std::uint64_t> RevokedBy;
  std::string RevokeReason;
  static void Describe(rec::Record<DevKey>& r);

  /// The secret opened by the last `OpenDevKey` or sealed by `SealDevKey`;
  /// in memory only (not described, so never stored or written to JSON).
  std::string decrypted_secret;

  bool IsRevoked() const { return RevokedAt.has_value(); }
  const std::string& GetDecryptedSecret() const { return decrypted_secret; }
  void SetDecryptedSecret(std::string s) { decrypted_secret = std::move(s); }
};

/// Before an insert or update: a non-empty `Secret` is sealed into
/// `SecretEncrypted` with the system key, kept as the decrypted secret and
/// cleared. A sealing failure fails the write.
global::Error SealDevKey(DevKey& k);
/// After a read: a non-empty `SecretEncrypted` is opened into the decrypted
/// secret; a failure fails the read.
global::Error OpenDevKey(DevKey& k);

/// An author signing key registered with a repository (table
/// plugin_repo_author_keys).
struct RepoAuthorKey {
  std::uint64_t ID = 0;
  std::uint64_t PluginRepoID = 0;
  std::optional<std::uint64_t> DevKeyID;
  std::string KeyID;
  std::string Pubkey;
  std::string Name;
  std::int64_t KeyVersion = 0;
  std::int64_t MinKeyVersion = 1;
  bool Revoked = false;
  std::optional<global::Time> RevokedAt;
  global::Time CreatedAt;
  static void Describe(rec::Record<RepoAuthorKey>& r);
};

/// A developer publication waiting for review (table
/// plugin_repo_submissions).
struct Submission {
  std::uint64_t ID = 0;
  std::uint64_t DevKeyID = 0;
  std::uint64_t PluginRepoID = 0;
  std::string Kind;
  std::string Payload;
  std::string Sha256;
  std::string Status = "pending";
  std::string RejectionReason;
  global::Time SubmittedAt;
  std::optional<global::Time> DecidedAt;
  std::optional<std::uint64_t> DecidedBy;
  static void Describe(rec::Record<Submission>& r);
};

// ---- the documents a repository serves ----

/// A repository's key pair as stored under its slug in the setting
/// "repoKeys": the key id, the standard Base64 public key (32 bytes) and
/// the standard Base64 private key (the 32-byte seed followed by the public
/// key).
struct RepoSigningKey {
  std::string KeyID;
  std::string Pubkey;
  std::string Privkey;
  static void Describe(rec::Record<RepoSigningKey>& r);
};

/// "repo.pub": the key id and the public key, never the private key; the
/// document the plugin host reads.
using RepoPubDocument = pluginmgr::RepoPubDoc;

/// An author key as the index lists it.
struct IndexAuthor {
  std::string Pubkey;
  std::string Name;
  std::int64_t KeyVersion = 0;
  std::int64_t MinKeyVersion = 0;
  bool Revoked = false;
  static void Describe(rec::Record<IndexAuthor>& r);
};

/// The manifest of an index entry: the entry's fields, with the version of
/// its latest listed release; absent lists and maps are written as null.
struct IndexMeta {
  std::string PluginID;
  std::string Name;
  std::string AppID;
  std::string Category;
  std::string Description;
  std::string Author;
  std::string Version;
  std::string Repository;
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::vector<plugin_common::meta::AuthorContact>> Contacts;
  std::optional<plugin_common::meta::ResourceAccess> Resources;
  std::optional<std::vector<std::string>> Features;
  std::string Chain;
  static void Describe(rec::Record<IndexMeta>& r);
};

/// A release as the index lists it: the record the plugin host reads it
/// into, so writer and reader share one member order.
using IndexRelease = pluginmgr::PluginRepoItemAsset;

struct IndexPlugin {
  IndexMeta Meta;
  std::vector<IndexRelease> Releases;
  static void Describe(rec::Record<IndexPlugin>& r);
};

/// The index document, written compact in declared member order.
struct RepoIndex {
  std::string RepoName;
  std::uint64_t Seq = 0;
  std::string IssuedAt;
  std::optional<std::map<std::string, IndexAuthor>> Authors;
  std::vector<IndexPlugin> Plugins;
  static void Describe(rec::Record<RepoIndex>& r);
};

}  // namespace plugin_repo
