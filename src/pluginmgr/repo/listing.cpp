// The repository listing and the resolution of required plugins.

#include "pluginmgr/repo/listing.hpp"

#include <algorithm>
#include <tuple>

#include "concurrency/worker_pool.hpp"
#include "pluginmgr/repo/ticket.hpp"

namespace pluginmgr {

void RepoPluginDTO::Describe(rec::Record<RepoPluginDTO>& r) {
  r.Name("pluginmgr.repoPluginDTO");
  r.Field("RepoURL", &RepoPluginDTO::RepoURL).Json("repoUrl");
  r.Field("RepoName", &RepoPluginDTO::RepoName).Json("repoName");
  r.Field("Meta", &RepoPluginDTO::Meta).Json("meta");
  r.Field("Releases", &RepoPluginDTO::Releases).Json("releases");
  r.Field("Latest", &RepoPluginDTO::Latest).Json("latest");
}

void RepoFetchErrorDTO::Describe(rec::Record<RepoFetchErrorDTO>& r) {
  r.Name("pluginmgr.repoFetchErrorDTO");
  r.Field("RepoURL", &RepoFetchErrorDTO::RepoURL).Json("repoUrl");
  r.Field("RepoName", &RepoFetchErrorDTO::RepoName).Json("repoName");
  r.Field("Error", &RepoFetchErrorDTO::Error).Json("error");
}

void RepoListing::Describe(rec::Record<RepoListing>& r) {
  r.Name("pluginmgr.repoListing");
  r.Field("Items", &RepoListing::Items).Json("items");
  r.Field("Errors", &RepoListing::Errors).Json("errors");
}

void RequiredPluginRequest::Describe(rec::Record<RequiredPluginRequest>& r) {
  r.Name("pluginmgr.requiredPluginRequest");
  r.Field("PluginID", &RequiredPluginRequest::PluginID).Json("pluginId").Rules("required");
  r.Field("Category", &RequiredPluginRequest::Category).Json("category");
  r.Field("MinVersion", &RequiredPluginRequest::MinVersion).Json("minVersion");
}

void RequiredPluginResolution::Describe(rec::Record<RequiredPluginResolution>& r) {
  r.Name("pluginmgr.requiredPluginResolution");
  r.Field("Found", &RequiredPluginResolution::Found).Json("found");
  r.Field("PluginID", &RequiredPluginResolution::PluginID).Json("pluginId").OmitEmpty();
  r.Field("Version", &RequiredPluginResolution::Version).Json("version").OmitEmpty();
  r.Field("RepoURL", &RequiredPluginResolution::RepoURL).Json("repoUrl").OmitEmpty();
  r.Field("AuthorName", &RequiredPluginResolution::AuthorName).Json("authorName").OmitEmpty();
  r.Field("WasmInstallURL", &RequiredPluginResolution::WasmInstallURL).Json("wasmInstallUrl").OmitEmpty();
  r.Field("Sha256", &RequiredPluginResolution::Sha256).Json("sha256").OmitEmpty();
  r.Field("Ticket", &RequiredPluginResolution::Ticket).Json("ticket").OmitEmpty();
  r.Field("TicketSig", &RequiredPluginResolution::TicketSig).Json("ticketSig").OmitEmpty();
  r.Field("Reason", &RequiredPluginResolution::Reason).Json("reason").OmitEmpty();
}

namespace {

constexpr std::size_t kMaxConcurrentFetches = 4;

struct Candidate {
  std::string url;
  std::string name;
};

struct Slot {
  std::vector<RepoPluginDTO> items;
  std::optional<RepoFetchErrorDTO> error;
};

void ListOne(std::uint64_t user_id, const Candidate& c, const std::string& app_id, Slot& slot) {
  auto fail = [&](const global::Error& err) {
    slot.error = RepoFetchErrorDTO{.RepoURL = c.url, .RepoName = c.name, .Error = err.Text()};
  };
  auto fetched = FetchAndValidateRepoIndex(c.url, GetRepoCredentials(user_id, c.url));
  if (!fetched.ok()) return fail(fetched.error());
  if (auto err = EnforceTrustedRepoIndex(user_id, c.url, fetched->raw, fetched->signature, fetched->index.Seq); err) {
    return fail(err);
  }
  for (auto& item : *fetched->index.Plugins) {
    if (item.Meta.AppID != app_id) continue;
    RepoPluginDTO dto{.RepoURL = c.url, .RepoName = c.name, .Meta = item.Meta, .Releases = item.Releases};
    if (auto latest = PickLatestRelease(item.Releases)) dto.Latest = std::move(*latest);
    slot.items.push_back(std::move(dto));
  }
}

}  // namespace

RepoListing ListRepoPlugins(std::uint64_t user_id, const std::string& repo_url, const std::string& app_id) {
  std::vector<Candidate> candidates;
  for (const auto& [url, name] : ListRepos(user_id)) {
    if (!repo_url.empty() && url != repo_url) continue;
    candidates.push_back({url, name});
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return std::tie(a.name, a.url) < std::tie(b.name, b.url); });
  std::vector<Slot> slots(candidates.size());
  if (!candidates.empty()) {
    concurrency::WorkerPool pool(std::min(kMaxConcurrentFetches, candidates.size()), candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      pool.Submit([&, i] { ListOne(user_id, candidates[i], app_id, slots[i]); });
    }
    pool.Stop();  // every queued fetch runs before the workers are joined
  }
  RepoListing out;
  for (auto& s : slots) {
    for (auto& item : s.items) out.Items.push_back(std::move(item));
    if (s.error) out.Errors.push_back(std::move(*s.error));
  }
  std::stable_sort(out.Items.begin(), out.Items.end(), [](const RepoPluginDTO& a, const RepoPluginDTO& b) {
    return std::tie(a.Meta.Name, a.Meta.PluginID, a.RepoName, a.RepoURL) <
           std::tie(b.Meta.Name, b.Meta.PluginID, b.RepoName, b.RepoURL);
  });
  return out;
}

std::optional<RequiredPluginResolution> MatchRequiredPlugin(const PluginRepoIndex& index, const std::string& plugin_id,
                                                           const std::string& category,
                                                           const std::string& min_version, const std::string& app_id) {
  if (!index.Plugins) return std::nullopt;
  for (const auto& item : *index.Plugins) {
    if (item.Meta.PluginID != plugin_id) continue;
    if (!category.empty() && item.Meta.Category != category) continue;
    if (item.Meta.AppID != app_id) continue;
    auto latest = PickLatestRelease(item.Releases);
    if (!latest || latest->Yanked) continue;
    if (!min_version.empty() && !IsVersionNewer(min_version, latest->Version) && latest->Version != min_version) {
      continue;
    }
    return RequiredPluginResolution{.Found = true,
                                    .PluginID = plugin_id,
                                    .Version = latest->Version,
                                    .WasmInstallURL = latest->WasmInstallURL,
                                    .Sha256 = latest->Sha256,
                                    .Ticket = latest->Ticket,
                                    .TicketSig = latest->TicketSig};
  }
  return std::nullopt;
}

global::Result<RequiredPluginResolution> ResolveRequiredPlugin(std::uint64_t user_id, const std::string& plugin_id,
                                                               const std::string& category,
                                                               const std::string& min_version,
                                                               const std::string& app_id) {
  for (const auto& [url, name] : ListRepos(user_id)) {
    if (!GetTrustedRepo(user_id, url)) continue;
    auto fetched = FetchAndValidateRepoIndex(url, GetRepoCredentials(user_id, url));
    if (!fetched.ok()) continue;
    if (auto found = MatchRequiredPlugin(fetched->index, plugin_id, category, min_version, app_id)) {
      found->RepoURL = url;
      return *found;
    }
  }
  return global::Errorf("plugin %s not found in any trusted repository", plugin_id);
}

}  // namespace pluginmgr
