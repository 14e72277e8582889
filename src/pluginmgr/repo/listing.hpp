#pragma once
// What the user's repositories offer: the listing of one app's plugins
// across every listed repository (four fetched at once), and where a
// required plugin can be installed from.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "global/error.hpp"
#include "global/rec.hpp"
#include "pluginmgr/repo/repo.hpp"

namespace pluginmgr {

struct RepoPluginDTO {
  std::string RepoURL;
  std::string RepoName;
  plugin_common::meta::Meta Meta;
  std::vector<PluginRepoItemAsset> Releases;
  PluginRepoItemAsset Latest;
  static void Describe(rec::Record<RepoPluginDTO>& r);
};

struct RepoFetchErrorDTO {
  std::string RepoURL;
  std::string RepoName;
  std::string Error;
  static void Describe(rec::Record<RepoFetchErrorDTO>& r);
};

struct RepoListing {
  std::vector<RepoPluginDTO> Items;
  std::vector<RepoFetchErrorDTO> Errors;
  static void Describe(rec::Record<RepoListing>& r);
};

/// Every plugin of `app_id` that the user's repositories offer (only the one
/// repository `repo_url` when that is not empty), sorted by name, plugin ID,
/// repository label and URL; unreadable or refused repositories become
/// entries of Errors. Blocks until every fetch has ended.
RepoListing ListRepoPlugins(std::uint64_t user_id, const std::string& repo_url, const std::string& app_id);

struct RequiredPluginRequest {
  std::string PluginID;
  std::string Category;
  std::string MinVersion;
  static void Describe(rec::Record<RequiredPluginRequest>& r);
};

struct RequiredPluginResolution {
  bool Found = false;
  std::string PluginID;
  std::string Version;
  std::string RepoURL;
  std::string AuthorName;
  std::string WasmInstallURL;
  std::string Sha256;
  std::string Ticket;
  std::string TicketSig;
  std::string Reason;
  static void Describe(rec::Record<RequiredPluginResolution>& r);
};

/// The first index item of `plugin_id` for `app_id` (and `category` when
/// given) whose latest stable release is not yanked and reaches
/// `min_version`; RepoURL is left for the caller.
std::optional<RequiredPluginResolution> MatchRequiredPlugin(const PluginRepoIndex& index, const std::string& plugin_id,
                                                           const std::string& category,
                                                           const std::string& min_version, const std::string& app_id);

/// Walks the user's trusted repositories until one offers the plugin:
/// "plugin %s not found in any trusted repository".
global::Result<RequiredPluginResolution> ResolveRequiredPlugin(std::uint64_t user_id, const std::string& plugin_id,
                                                               const std::string& category,
                                                               const std::string& min_version,
                                                               const std::string& app_id);

}  // namespace pluginmgr
