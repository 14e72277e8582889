#pragma once
// Plugin repositories: the index a repository serves, its detached Ed25519
// signature ("index.sig") and key document ("repo.pub"), and each user's
// repository list, credentials and trust store (three per-user settings of
// the core store).
//
//   auto fetched = pluginmgr::FetchAndValidateRepoIndex(url, creds);
//   if (!fetched.ok()) ...
//   if (auto err = pluginmgr::EnforceTrustedRepoIndex(uid, url, fetched->raw, fetched->signature,
//                                                     fetched->index.Seq)) ...  // refused
//
// Trust is pinned per user on first use: adding a repository pins the key of
// its "repo.pub"; every later index must carry a valid signature by that key
// and a `seq` not below the highest one accepted since. Refusals wrap
// ErrRepoSignatureRequired.
//
// Repository requests use clients of their own (12 s for the index, the
// signature and the key document; 25 s for release downloads), not the
// outbound limiter. Bodies are capped: index 8 MiB, signature and key
// document 4 KiB, release files 64 MiB.
//
// Every change of one user's list or trust store is a whole-value read,
// change and write serialised under that user's lock, so parallel listings
// never lose a higher `lastSeq`. All functions are thread-safe.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "edition/edition.hpp"
#include "global/error.hpp"
#include "global/ext_error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "httpclient/client.hpp"
#include "plugin_common/meta/meta.hpp"
#include "pluginmgr/keys.hpp"

namespace pluginmgr {


inline constexpr std::uint64_t kMaxIndexBytes = std::uint64_t{8} << 20;
inline constexpr std::uint64_t kMaxSmallDocBytes = 4096;
inline constexpr std::uint64_t kMaxReleaseBytes = std::uint64_t{64} << 20;

struct UserLocks;
/// Installs an empty table of the per-user locks that guard each user's
/// repository list and trust store, for the owner's lifetime.
global::Installed<UserLocks> InstallUserLocks();

// ---- the index ----

/// An author signing key of the index, keyed by its key id.
struct AuthorKeyInfo {
  std::string Pubkey;  // standard base64 of 32 bytes
  std::string Name;
  std::int64_t KeyVersion = 0;
  std::int64_t MinKeyVersion = 0;
  bool Revoked = false;
  static void Describe(rec::Record<AuthorKeyInfo>& r);
};

/// One release of a plugin.
struct PluginRepoItemAsset {
  std::string Version;
  std::string WasmInstallURL;
  std::string DataInstallURL;
  std::string ReleaseDate;
  std::string Sha256;
  std::string Channel;
  bool Yanked = false;
  std::string Changelog;
  std::string Ticket;
  std::string TicketSig;
  static void Describe(rec::Record<PluginRepoItemAsset>& r);
};

struct PluginRepoItem {
  plugin_common::meta::Meta Meta;
  std::vector<PluginRepoItemAsset> Releases;
  static void Describe(rec::Record<PluginRepoItem>& r);
};

struct PluginRepoIndex {
  std::string RepoName;
  std::uint64_t Seq = 0;
  std::string IssuedAt;
  /// None when the index has no "authors" member.
  std::optional<std::map<std::string, AuthorKeyInfo>> Authors;
  /// None when "plugins" is missing or null (refused by validation).
  std::optional<std::vector<PluginRepoItem>> Plugins;
  static void Describe(rec::Record<PluginRepoIndex>& r);
};

/// Checks the index by its rules (required names, strict release versions,
/// an install URL per release, no two entries with the same app ID,
/// category and plugin ID).
global::Error ValidateRepoIndex(const PluginRepoIndex& index);

/// An index as fetched: parsed, the bytes exactly as received (what the
/// signature covers) and the signature text (empty when none was served).
struct FetchedIndex {
  PluginRepoIndex index;
  std::string raw;
  std::string signature;
};

// ---- credentials, requests ----

struct RepoCredentials {
  std::string APIKey;
  std::string APISecret;
  static void Describe(rec::Record<RepoCredentials>& r);
};

/// Adds "X-API-Key", "X-Timestamp" and "X-Signature" (HMAC-SHA256 over
/// timestamp, method and path) when both fields of the credentials are set.
void SignRequestWithCredentials(httpclient::HTTPRequest& req, const std::optional<RepoCredentials>& creds);

/// Whether both URLs name the same scheme, host and port (letter case
/// aside): repository credentials go only to the repository's own origin.
bool SameOrigin(const std::string& a, const std::string& b);

/// The client of index, signature and key-document requests (12 s).
const httpclient::StdHTTPClient& RepoIndexClient();
/// The client of release downloads (25 s).
const httpclient::StdHTTPClient& RepoDownloadClient();

/// GETs, parses and validates the index, then fetches "<url>.sig" (a
/// missing signature gives an empty text, not a failure).
global::Result<FetchedIndex> FetchAndValidateRepoIndex(const std::string& url,
                                                       const std::optional<RepoCredentials>& creds);

/// The key document "repo.pub".
struct RepoPubDoc {
  std::string KeyID;
  std::string Pubkey;
  static void Describe(rec::Record<RepoPubDoc>& r);
};
/// The URL of the key document of an index URL: a trailing "/index" is
/// replaced, any other URL gets "/repo.pub" appended.
std::string RepoPubURL(const std::string& index_url);
/// The key document, or none (transport failure, status, bad JSON, no key).
std::optional<RepoPubDoc> FetchRepoPub(const std::string& index_url, const std::optional<RepoCredentials>& creds);

// ---- the trust store ----

struct TrustedRepo {
  std::string RepoKeyID;
  std::string RepoPubkey;
  std::uint64_t LastSeq = 0;
  std::string AddedAt;
  std::map<std::string, std::vector<std::string>> PinnedAuthors;
  static void Describe(rec::Record<TrustedRepo>& r);
};

/// "repository signature is required but missing or invalid"
extern const global::Error ErrRepoSignatureRequired;

/// Checks a detached signature (standard base64) over the raw index bytes.
global::Error VerifyRepoSignature(const std::string& pubkey_b64, const std::string& raw,
                                  const std::string& signature_b64);
/// The trust policy of one pinned entry: a signature must be served, verify
/// and the sequence must not go back.
global::Error EnforceRepoTrustPolicy(const TrustedRepo& trusted, const std::string& raw,
                                     const std::string& signature, std::uint64_t seq);
/// The policy against the user's pinned entry (none: refused); records a
/// higher `seq`.
global::Error EnforceTrustedRepoIndex(std::uint64_t user_id, const std::string& url, const std::string& raw,
                                      const std::string& signature, std::uint64_t seq);

std::map<std::string, TrustedRepo> LoadTrustStore(std::uint64_t user_id);
global::Error SaveTrustStore(std::uint64_t user_id, const std::map<std::string, TrustedRepo>& repos);
std::optional<TrustedRepo> GetTrustedRepo(std::uint64_t user_id, const std::string& url);
/// Replaces the entry for the URL; an empty `AddedAt` becomes now.
global::Error PinTrustedRepo(std::uint64_t user_id, const std::string& url, TrustedRepo entry);
/// Raises nothing but `lastSeq`: "repo not in trust store: %s".
global::Error UpdateLastSeq(std::uint64_t user_id, const std::string& url, std::uint64_t seq);
global::Error RemoveTrustedRepo(std::uint64_t user_id, const std::string& url);

// ---- the repository list ----

/// The user's list {URL: label}.
std::map<std::string, std::string> ListRepos(std::uint64_t user_id);
bool HasRepo(std::uint64_t user_id, const std::string& url);
/// The user's credentials for the exact URL, when both fields are set.
std::optional<RepoCredentials> GetRepoCredentials(std::uint64_t user_id, const std::string& url);
/// The credentials of the first user (by the users table) that has some.
std::optional<RepoCredentials> FindRepoCredentialsForURL(const std::string& url);

struct RepoPreview {
  std::string RepoName;
  std::string KeyID;
  std::string Pubkey;
  bool Trusted = false;
  static void Describe(rec::Record<RepoPreview>& r);
};

/// How many repositories one user may list.
inline constexpr std::size_t kMaxReposPerUser = 32;
/// Fetches the index and the key document, pins the key and lists the URL.
/// Failures are ExtErrors; a URL past kMaxReposPerUser is refused before any
/// fetch ("Too many repositories").
global::Result<PluginRepoIndex> AddRepo(std::uint64_t user_id, const std::string& url);
/// The index's name and the advertised key, fetched without credentials;
/// stores nothing.
global::Result<RepoPreview> PreviewRepo(std::uint64_t user_id, const std::string& url);
/// Unlists the URL and drops its trust entry (credentials stay).
global::Error RemoveRepo(std::uint64_t user_id, const std::string& url);

/// Pins and lists the default repositories for the user; an existing trust
/// entry is kept. Failures are logged.
void SeedDefaultRepos(std::uint64_t user_id, const std::vector<edition::PluginRepoSeed>& seeds);

}  // namespace pluginmgr
