#pragma once
// What the developer endpoints and the owner's review share: entries made
// from a plugin file's metadata, releases, submission payloads and lists.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "apps/plugin_repo/types/records.hpp"
#include "db/db.hpp"
#include "global/error.hpp"
#include "pluginmgr/types/plugin_info.hpp"

namespace plugin_repo {

/// How long reading an uploaded file's metadata may take at most.
inline constexpr auto kMetaDeadline = std::chrono::seconds(10);

/// The payload of a "publish" submission, keys in this order.
struct PublishPayload {
  std::string Changelog;
  std::string Channel;
  pluginmgr::types::PluginInfo Meta;
  std::string Sha256;
  std::string Ticket;
  std::string TicketSig;
  static void Describe(rec::Record<PublishPayload>& r);
};

/// The optional narrowing of the submission lists.
struct SubmissionFilter {
  std::string Status;
  std::string Kind;
  static void Describe(rec::Record<SubmissionFilter>& r);
};

/// What a release takes from the request rather than from the file.
struct ReleaseFields {
  std::string channel;
  std::string changelog;
  std::string ticket;
  std::string ticket_sig;
};

/// A new active entry from the metadata.
RepoPluginEntry EntryFromMeta(const pluginmgr::types::PluginInfo& meta);
/// Overwrites the descriptive fields from the metadata (a non-empty chain
/// is the category; network targets keep only their patterns); keeps the
/// plugin ID, version and active flag.
void RefreshEntryFromMeta(RepoPluginEntry& e, const pluginmgr::types::PluginInfo& meta);
/// The live entry of `plugin_id` linked to the repository: "plugin %s not
/// found in repo %d: %w".
global::Result<RepoPluginEntry> GetEntryForRepo(const db::DB& h, const std::string& plugin_id, std::uint64_t repo_id);
/// The repository's entry for the metadata's plugin ID, created (and
/// linked) or refreshed; an error when the live entry of that ID belongs
/// to other repositories only.
global::Result<RepoPluginEntry> EnsurePluginEntry(const db::DB& h, std::uint64_t repo_id, std::uint64_t dev_key_id,
                                                  const pluginmgr::types::PluginInfo& meta);
/// True when the entry has a live release of `version` (or the count failed).
bool HasLiveRelease(const db::DB& h, std::uint64_t entry_id, const std::string& version);
/// Inserts a release of the entry, released now, sized by the stored file.
global::Result<RepoPluginRelease> InsertRelease(const db::DB& h, const RepoPluginEntry& entry,
                                                const std::string& version, const RepoFile& file,
                                                const ReleaseFields& f);
/// Submissions narrowed by the filter, by repository and by developer key
/// (0: any), newest first.
global::Result<std::vector<Submission>> ListSubmissions(const db::DB& h, const SubmissionFilter& f,
                                                        std::uint64_t repo_id, std::uint64_t dev_key_id);

}  // namespace plugin_repo
