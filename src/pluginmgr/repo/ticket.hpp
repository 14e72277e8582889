#pragma once
// Release tickets: the author-signed record that binds a release file's
// digest to a plugin ID and version, its canonical JSON form, the release
// check along the chain pinned repository key -> signed index -> author key
// -> signed ticket -> file digest, the choice of the latest stable release
// and the hashed download of a release file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "context/context.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "pluginmgr/repo/repo.hpp"

namespace pluginmgr {

struct Ticket {
  std::int64_t V = 0;
  std::string PluginID;
  std::string Version;
  std::string Sha256;
  std::string KeyID;
  std::int64_t KeyVersion = 0;
  std::string IssuedAt;
  static void Describe(rec::Record<Ticket>& r);
};

/// The canonical text that tickets are signed in: no white space, object
/// members sorted by key in byte order, integers plain, strings with \b \f
/// \n \r \t, other controls as \u00xx, "<", ">", "&", U+2028 and U+2029
/// escaped, invalid UTF-8 replaced by U+FFFD (written as UTF-8).
std::string CanonicalJSON(const json::Value& v);
/// The canonical text of a ticket's seven members.
std::string CanonicalJSON(const Ticket& t);

/// Checks the ticket's signature (standard base64) with the author's raw
/// 32-byte key over the ticket's canonical form.
global::Error VerifyTicket(const std::string& author_pubkey, const Ticket& ticket, const std::string& signature_b64);

/// What a successful release check found.
struct VerifiedInstall {
  std::string AuthorName;
  std::string AuthorKeyID;
  std::string RepoKeyID;
  std::string Sha256;
  bool Signed = false;
};

/// Checks a release's ticket against the index's authors, the trust
/// entry's pinned authors and the expected plugin ID, version and digest.
global::Result<VerifiedInstall> VerifyRelease(const PluginRepoIndex& index, const std::string& plugin_id,
                                              const std::string& version, const std::optional<TrustedRepo>& trusted,
                                              const PluginRepoItemAsset& release);

/// The highest stable (channel empty or "stable"), not yanked release with
/// a readable version; of equal versions the first. None when none is.
std::optional<PluginRepoItemAsset> PickLatestRelease(const std::vector<PluginRepoItemAsset>& releases);

/// Whether `candidate` ranks above `current`; false when either does not parse.
bool IsVersionNewer(const std::string& current, const std::string& candidate);

/// Streams the release at `url` into a new file of the system's temporary
/// directory (named prefix, random part, suffix; mode 0600), hashing it on
/// the way, and compares the digest with `sha256` when that is not empty.
/// Stops with `ctx`. Any failure after the file was made deletes it.
global::Result<std::string> DownloadRepoArtifactToTemp(const context::Context& ctx, const std::string& prefix,
                                                       const std::string& suffix, const std::string& url,
                                                       const std::string& sha256,
                                                       const std::optional<RepoCredentials>& creds);

}  // namespace pluginmgr
