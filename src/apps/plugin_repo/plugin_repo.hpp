#pragma once
// The plugin repository app: the instance's own registries of WASM
// plugins. Repositories, plugin entries, releases and uploaded files live
// in the main database and belong to the instance (every user the app is
// available to manages all of them). Each repository signs its index with
// an Ed25519 key of its own; the public documents ("index", "index.sig",
// "repo.pub", "files/{sha256}") are read by the plugin host of any other
// instance, publicly for a public repository and through signed external
// requests for any.
//
// `Setup` runs once on the start-up path. Handlers run in parallel on the
// request workers and meet in the database; the signing keys (one setting
// holding every repository's key) are changed under one mutex of the app,
// and the signed index documents are kept per repository, base URL,
// sequence number and key until one of those moves.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "appcore/app.hpp"
#include "apps/plugin_repo/types/records.hpp"
#include "conf/config.hpp"
#include "conf/key.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "notifications/message/message_builder.hpp"
#include "pluginmgr/types/plugin_info.hpp"

namespace pluginmgr {
class AppPluginManager;
}
namespace context {
class Context;
}

namespace plugin_repo {

/// The scheduled purge of deletion-marked rows.
inline constexpr const char* kPurgeTaskID = "app-plugin_repo-purge-deleted";
inline constexpr const char* kPurgeTaskName = "Plugin Repo: Purge Soft-Deleted Entries";
inline constexpr const char* kPurgeCron = "0 0 3 * * *";
/// Marked rows older than this go.
inline constexpr auto kPurgeAge = std::chrono::hours(120);

/// The route prefixes inside the served documents' URLs.
inline constexpr std::string_view kPublicPrefix = "/pubrest/plugin_repo/v1";
inline constexpr std::string_view kExternalPrefix = "/extapi/plugin_repo/v1";

/// The largest upload of the owner route: what a plugin host downloads at most.
inline constexpr std::size_t kMaxUploadBytes = std::size_t{64} << 20;

/// Failure of the plugin host for this app: it runs no plugin.
extern const global::Error kErrNoExecution;  // "plugin_repo does not execute plugins"

// ---- pure helpers ----

/// The slug normal form: trimmed, lower case, spaces and underscores to
/// "-", every character other than "-", 0-9 and a-z dropped, "-" stripped
/// from both ends ("  My Repo_1! " -> "my-repo-1").
std::string Slugify(std::string_view s);
/// 1, 0 or -1 for a against b, reading up to three leading "%d.%d.%d"
/// numbers (an unreadable part and all after it count 0; any rest is
/// ignored, so "1.2.3-beta" equals "1.2.3" and "v1.2.3" reads 0.0.0).
int CompareSemver(std::string_view a, std::string_view b);
/// A version in the grammar of Semantic Versioning 2.0.0: three numeric
/// parts without leading zeros, optional pre-release and build parts, no
/// leading "v" ("1.0" and "v1.0.0" are refused).
bool IsStrictSemver(std::string_view v);
/// The first listed of the strictly greatest versions; "" for none.
std::string LatestVersion(const std::vector<IndexRelease>& releases);
/// "ed25519:" and the unpadded base64url of the first 16 bytes of the
/// SHA-256 of the raw 32-byte key.
std::string KeyIDForPubkey(std::string_view raw_pubkey);
/// A time in UTC as "2006-01-02T15:04:05Z" (no fraction); the zero time
/// is "0001-01-01T00:00:00Z".
std::string IndexTime(const global::Time& t);
/// scheme ("https" over TLS), "://", the request's Host and `prefix`
/// without one trailing "/".
std::string BaseURL(bool tls, std::string_view host, std::string_view prefix);
/// A new key record from a fresh key pair: "generate repo signing key: %w".
global::Result<RepoSigningKey> NewSigningKey();
/// The key pair of a stored record, checked: the private key decodes to
/// 64 bytes whose seed derives the stored public key ("decode repo private
/// key: %w").
global::Result<RepoSigningKey> CheckSigningKey(const RepoSigningKey& k);
/// The standard Base64 Ed25519 signature over `bytes`.
global::Result<std::string> SignIndexBytes(const RepoSigningKey& k, std::string_view bytes);

/// How far a developer request's "X-Timestamp" may lie from now, either way.
inline constexpr auto kDevTimestampWindow = std::chrono::seconds(300);

/// A fresh developer key: the identifier and the secret, each 32 bytes of
/// the system's random source as 64 lower-case hex characters.
struct DevKeyPair {
  std::string key;
  std::string secret;
};
global::Result<DevKeyPair> GenerateDevKeyPair();

/// The signed-in user may change or remove `repo` and its developer keys:
/// the user who created it, or an administrator (for a repository without
/// a recorded owner, an administrator only).
bool MayManageRepo(web::Ctx& c, const RepoPluginRepo& repo);
/// The refusal of a user who may not: code 1028.
void RefuseRepoChange(web::Ctx& c);

/// The developer key the signed-request check stored for this request, or
/// nullptr.
const DevKey* GetDevKey(const web::Ctx& c);
/// The repository of the request's developer key: "no dev key in context",
/// "repo %d not found: %w" or "repo has been deleted".
global::Result<RepoPluginRepo> GetDevKeyRepo(web::Ctx& c);

/// Signed developer requests that were accepted, remembered until their
/// timestamp leaves the window, so that a request other than GET is taken
/// once only. Thread-safe.
class ReplayMemory {
 public:
  /// True when (key, signature) was accepted before and is still within
  /// its window; otherwise records it until `timestamp` + the window.
  bool SeenBefore(std::uint64_t key_id, const std::string& signature, std::int64_t timestamp);

 private:
  std::mutex mu_;
  std::map<std::string, std::int64_t> seen_;  // key "|" signature -> forget after (Unix seconds)
  std::int64_t next_prune_ = 0;
};

/// A signed index as served: the exact bytes, the signature text and the
/// key id that made it.
struct SignedIndex {
  std::string bytes;
  std::string signature;
  std::string key_id;
};

class PluginRepoApp : public apps::App, public apps::EncryptionRotator {
 public:
  PluginRepoApp();
  ~PluginRepoApp() override;

  std::string ID() const override { return kID; }
  std::string ApiPrefix() const override { return "plugin_repo"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t user_id) const override;
  std::string Author() const override { return "brimel"; }
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again, so that a user who signed up after the
  /// start has the per-user rows.
  void ChangedToEnabled(std::uint64_t) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override {
    return std::vector<apps::AppCmdPaletteEntry>{};
  }
  std::string Description() const override { return "Publish and serve your own plugin registry."; }
  std::string Icon() const override { return "toy-brick"; }
  std::string Name() const override { return "Plugin Repo"; }
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "1.0.0"; }

  /// Re-seals every developer key secret from the old to the new system
  /// key in one transaction (the signing keys are a sealed setting, which
  /// the settings store re-seals itself).
  global::Error RotateEncryption(const enc::Rotation& r) override;

  static constexpr const char* kID = "brimel_plugin_repo";

  // ---- operations the routes share (thread-safe) ----

  /// The slug's key record, made and stored when the slug has none.
  global::Result<RepoSigningKey> GetOrCreateRepoSigningKey(const std::string& slug);
  /// A new key pair for the slug, replacing the old one, then a sequence bump.
  global::Result<RepoSigningKey> RotateRepoSigningKey(std::uint64_t repo_id, const std::string& slug);
  /// The index of the live repository `slug` with URLs under `base_url`.
  global::Result<RepoIndex> BuildRepoIndex(const db::DB& h, const std::string& slug, const std::string& base_url);
  /// The index bytes and their signature, kept until the repository's
  /// sequence or key moves.
  global::Result<SignedIndex> MarshalSignedIndex(const db::DB& h, const std::string& slug,
                                                 const std::string& base_url);
  /// One UPDATE: index_seq + 1, index_issued_at now. Failures are ignored.
  static void BumpRepoSeq(const db::DB& h, std::uint64_t repo_id);
  /// Bumps every repository the entry is linked to.
  static void BumpRepoSeqByEntry(const db::DB& h, std::uint64_t entry_id);
  /// Removes releases, entries, dangling links and repositories whose
  /// deletion mark is more than five days old.
  static void PurgeSoftDeleted(const db::DB& h);
  /// Creates or migrates the tables and the unique index of live slugs.
  static void CreateTables(const db::DB& h);
  /// The directory of uploaded files.
  static std::string FilesDir();

 private:
  global::Error RegisterRoutes(apps::SetupContext& s);
  global::Error RegisterExtAPI();
  void RegisterPurgeTask();
  global::Result<RepoSigningKey> StoreNewKey(const std::string& slug);

  // Public and external documents (serve.cpp).
  void PublicIndex(web::Ctx& c);
  void PublicSignature(web::Ctx& c);
  void PublicRepoPub(web::Ctx& c);
  void PublicFile(web::Ctx& c);
  void ExternalIndex(web::Ctx& c);
  void ExternalSignature(web::Ctx& c);
  void ExternalFile(web::Ctx& c);
  /// The live repository of the path's slug, or a bare 404 (403 when
  /// `need_public` and it is private).
  std::optional<RepoPluginRepo> ServedRepo(web::Ctx& c, bool need_public);
  void ServeIndex(web::Ctx& c, std::string_view prefix, bool need_public, bool signature);
  void ServeFileByHash(web::Ctx& c, const RepoPluginRepo& repo, std::string_view sha256);

  // Developer keys and the signed developer requests (devkeys.cpp).
  /// Checks the developer signature and stores "dev_key" and "api_key_id",
  /// or answers the request itself.
  void DevKeyAuth(web::Ctx& c);
  void CreateDevKey(web::Ctx& c);
  void ListRepoDevKeys(web::Ctx& c);
  void ListAllDevKeys(web::Ctx& c);
  void RevokeDevKey(web::Ctx& c);
  void WhoAmI(web::Ctx& c);

  // The developer endpoints (devapi.cpp).
  global::Error RegisterDeveloperAPI();
  /// The upload's size check: the declared length, then the body held,
  /// against upload.maxFileSizeMB.
  void UploadSizeCheck(web::Ctx& c);
  void DevUpload(web::Ctx& c);
  void DevPublish(web::Ctx& c);
  void DevListSubmissions(web::Ctx& c);
  void DevCancelSubmission(web::Ctx& c);
  void DevListPlugins(web::Ctx& c);
  void DevSetActive(web::Ctx& c);
  void DevDeletePlugin(web::Ctx& c);
  void DevDeleteRelease(web::Ctx& c);
  void DevPruneReleases(web::Ctx& c);
  void DevUpdateEmail(web::Ctx& c);
  void DevRegisterAuthorKey(web::Ctx& c);
  /// The metadata of an uploaded file, read under kMetaDeadline joined
  /// with `parent`.
  global::Result<pluginmgr::types::PluginInfo> ReadUploadedMeta(const context::Context& parent,
                                                                const std::string& path);
  /// Sends the owner notification configured in `key` through a channel of
  /// `owner_id`; failures are logged, never replied.
  void EnqueueNotification(const conf::TextKey& key, std::uint64_t owner_id, notifications::MessageContext data);

  // The owner's review and moderation (review.cpp).
  enum class EntryAction { kBlock, kUnblock, kPurge };
  void ListRepoSubmissions(web::Ctx& c);
  void ListAllSubmissions(web::Ctx& c);
  void ApproveSubmission(web::Ctx& c);
  void RejectSubmission(web::Ctx& c);
  void RevokeAuthorKey(web::Ctx& c);
  void RaiseMinKeyVersion(web::Ctx& c);
  void BlockEntry(web::Ctx& c);
  void UnblockEntry(web::Ctx& c);
  void PurgeEntry(web::Ctx& c);
  void ModerateEntry(web::Ctx& c, EntryAction action);
  void RepoSettings(web::Ctx& c);

  // Owner routes (owner.cpp, keys in serve.cpp).
  void CreateRepo(web::Ctx& c);
  void ListRepos(web::Ctx& c);
  void UpdateRepo(web::Ctx& c);
  void DeleteRepo(web::Ctx& c);
  void CreatePlugin(web::Ctx& c);
  void ListPlugins(web::Ctx& c);
  void UpdatePlugin(web::Ctx& c);
  void DeletePlugin(web::Ctx& c);
  void CreateRelease(web::Ctx& c);
  void ListReleases(web::Ctx& c);
  void DeleteRelease(web::Ctx& c);
  void YankRelease(web::Ctx& c);
  void UploadFile(web::Ctx& c);
  void RepoKey(web::Ctx& c);
  void RotateKey(web::Ctx& c);

  conf::Config* cfg_ = nullptr;
  std::shared_ptr<pluginmgr::AppPluginManager> pm_;
  /// Guards every read-change-write of the setting "repoKeys".
  std::mutex keys_mu_;
  /// Signed indexes by (repository ID, base URL, sequence, key id).
  using IndexKey = std::tuple<std::uint64_t, std::string, std::uint64_t, std::string>;
  std::mutex index_mu_;
  std::map<IndexKey, SignedIndex> signed_;
  ReplayMemory replays_;
};

}  // namespace plugin_repo
