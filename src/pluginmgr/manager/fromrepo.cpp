// Installing from a repository: the signed install route, the data-artifact
// preparation and the resolution of required plugins.

#include <filesystem>

#include "global/format.hpp"
#include "global/readjson.hpp"
#include "pluginmgr/artifacts/artifacts.hpp"
#include "pluginmgr/internal/log.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "pluginmgr/repo/listing.hpp"
#include "pluginmgr/repo/repo.hpp"
#include "pluginmgr/repo/ticket.hpp"
#include "session/session.hpp"
#include "ttl/ttl.hpp"
#include "web/routes.hpp"

namespace pluginmgr {

namespace fs = std::filesystem;

namespace {

/// How long a prepared repository download waits for its confirmation.
constexpr auto kPreparedLifetime = std::chrono::hours(1);

struct InstallFromRepoRequest {
  std::string WasmInstallURL;
  std::string DataInstallURL;
  std::string RepoURL;
  std::string Sha256;
  std::string PluginID;
  std::string Version;
  std::string Ticket;
  std::string TicketSig;
  static void Describe(rec::Record<InstallFromRepoRequest>& r) {
    r.Name("pluginmgr.installFromRepoRequest");
    r.Field("WasmInstallURL", &InstallFromRepoRequest::WasmInstallURL)
        .Json("wasmInstallUrl")
        .Rules("required_without=DataInstallURL");
    r.Field("DataInstallURL", &InstallFromRepoRequest::DataInstallURL).Json("dataInstallUrl").Rules("omitempty,url");
    r.Field("RepoURL", &InstallFromRepoRequest::RepoURL).Json("repoUrl");
    r.Field("Sha256", &InstallFromRepoRequest::Sha256).Json("sha256");
    r.Field("PluginID", &InstallFromRepoRequest::PluginID).Json("pluginId");
    r.Field("Version", &InstallFromRepoRequest::Version).Json("version");
    r.Field("Ticket", &InstallFromRepoRequest::Ticket).Json("ticket");
    r.Field("TicketSig", &InstallFromRepoRequest::TicketSig).Json("ticketSig");
  }
};

struct ResolveRequiredRequest {
  std::optional<std::vector<RequiredPluginRequest>> Plugins;
  static void Describe(rec::Record<ResolveRequiredRequest>& r) {
    r.Name("pluginmgr.resolveRequiredRequest");
    r.Field("Plugins", &ResolveRequiredRequest::Plugins).Json("plugins").Rules("required,max=64,dive");
  }
};

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

global::Result<PreparedInstall> PrepareDataInstallFromPath(const AppPluginManager& m, const std::string& path,
                                                           const std::string& install_source,
                                                           const std::string& source_repo_url,
                                                           const plugin_common::meta::Meta& meta) {
  auto entry = DataArtifactEntryFor(meta.Category, m.AppID());
  if (!entry) {
    return global::NewExtError(global::kCodeInvalidInput,
                               global::Errorf("category %q is not a registered data-artifact category", meta.Category),
                               "This artifact can't be installed because its category is not supported for data "
                               "installs.")
        .ToError();
  }
  if (meta.AppID != m.AppID()) {
    return global::NewExtError(global::kCodeInvalidInput,
                               global::Errorf("repo item reports non-matching appid '%s'", meta.AppID),
                               "This artifact can't be installed because it is not compatible with this app.")
        .ToError();
  }
  global::Error invalid;
  if (entry->Validate) {
    invalid = entry->Validate(path);
  } else if (auto payload = ValidateDataArtifactZip(path); !payload.ok()) {
    invalid = payload.error();
  }
  if (invalid) {
    return global::NewExtError(global::kCodeInvalidInput, invalid, "This data artifact is invalid: " + invalid.Text())
        .ToError();
  }
  PreparedInstall out;
  out.NewPlugin.PluginID = meta.PluginID;
  out.NewPlugin.Name = meta.Name;
  out.NewPlugin.AppID = meta.AppID;
  out.NewPlugin.Category = meta.Category;
  out.NewPlugin.Description = meta.Description;
  out.NewPlugin.Author = meta.Author;
  out.NewPlugin.Version = meta.Version;
  out.NewPlugin.Path = path;
  out.NewPlugin.InstallSource = install_source;
  out.NewPlugin.SourceRepoURL = source_repo_url;
  return out;
}

namespace {

// Installs a signed release of a repository after its ticket, repository and digest check out.
void InstallFromRepo(const std::shared_ptr<AppPluginManager>& self, web::Ctx& c) {
  InstallFromRepoRequest req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = session::GetUserID(c);
  // Nothing unsigned or unbound is fetched: the ticket, its repository
  // and the digest that binds the file to it come first.
  if (req.Ticket.empty() || req.TicketSig.empty()) {
    return global::ReplyFail(c, self->AppLog(), global::kCodeInvalidInput,
                             "This release is unsigned — refusing to install",
                             global::Error::New("release has no signed ticket"));
  }
  if (req.RepoURL.empty()) {
    return global::ReplyFail(c, self->AppLog(), global::kCodeInvalidInput, "Missing repository URL",
                             global::Error::New("repoUrl is required for signed install"));
  }
  if (req.Sha256.empty()) {
    return global::ReplyFail(c, self->AppLog(), global::kCodeInvalidInput,
                             "Release ticket verification failed — refusing to install",
                             global::Error::New("release has no sha256 digest"));
  }
  const auto creds = GetRepoCredentials(uid, req.RepoURL);
  const bool data = !req.DataInstallURL.empty();
  const std::string& url = data ? req.DataInstallURL : req.WasmInstallURL;
  // The repository's credentials go only to the repository's own host.
  const auto download_creds = SameOrigin(url, req.RepoURL) ? creds : std::nullopt;
  auto path = DownloadRepoArtifactToTemp(c.Context(), data ? "repo-data-" : "repo-plugin-", data ? ".zip" : ".wasm",
                                         url, req.Sha256, download_creds);
  if (!path.ok())
    return global::ReplyFail(c, self->AppLog(), global::kCodeInternal, "Failed to download the release.", path.error());
  bool keep = false;
  struct Cleanup {
    const std::string& p;
    bool& keep;
    ~Cleanup() {
      if (!keep) RemoveQuietly(p);
    }
  } cleanup{*path, keep};

  auto fetched = FetchAndValidateRepoIndex(req.RepoURL, creds);
  if (!fetched.ok()) {
    return global::ReplyFail(c, self->AppLog(), global::kCodeInternal, "Failed to verify release signature",
                             global::Errorf("verify: fetch index: %w", fetched.error()));
  }
  if (auto err = EnforceTrustedRepoIndex(uid, req.RepoURL, fetched->raw, fetched->signature, fetched->index.Seq);
      err) {
    return global::ReplyFail(c, self->AppLog(), global::kCodeInvalidInput, "Repository index verification failed", err);
  }
  PluginRepoItemAsset release{
      .Version = req.Version, .Sha256 = req.Sha256, .Ticket = req.Ticket, .TicketSig = req.TicketSig};
  auto verified = VerifyRelease(fetched->index, req.PluginID, req.Version, GetTrustedRepo(uid, req.RepoURL), release);
  if (!verified.ok()) {
    return global::ReplyFail(c, self->AppLog(), global::kCodeInvalidInput,
                             "Release ticket verification failed — refusing to install", verified.error());
  }
  const PluginRepoItem* item = nullptr;
  if (data) {
    for (const auto& it : *fetched->index.Plugins) {
      if (it.Meta.PluginID == req.PluginID) {
        item = &it;
        break;
      }
    }
    if (item == nullptr) {
      return global::ReplyFail(c, self->AppLog(), global::kCodeInvalidInput,
                               "This release is not in the repository index.",
                               global::Errorf("plugin %q not found in repo index", req.PluginID));
    }
  }
  auto prepared = data ? PrepareDataInstallFromPath(*self, *path, "registry", req.RepoURL, item->Meta)
                       : self->PrepareInstallFromPath(*path, "registry", req.RepoURL, c.Context());
  if (!prepared.ok()) {
    global::ReplyWith(global::ToExtError(prepared.error()).LogTo(self->AppLog()), c);
    return;
  }
  keep = true;
  self->RememberPrepared(uid, *path, "registry", req.RepoURL, *path);
  // Removed after an hour when nobody confirmed it.
  if (auto id = ttl::AddExpiringFile(fs::path(*path).filename().string(), *path, kPreparedLifetime); !id.ok()) {
    Log().Warnf("prepared download %s will not expire: %v", *path, id.error());
  }
  json::Value reply = rec::ToValue(*prepared);
  reply["verified"] = true;
  reply["authorName"] = verified->AuthorName;
  reply["authorKeyId"] = verified->AuthorKeyID;
  global::ReplyOK(c, reply);
}

}  // namespace

void AppPluginManager::RouteResolveRequired(web::Ctx& c) {
  ResolveRequiredRequest req;
  if (!global::ReadJSON(c, req)) return;
  const std::uint64_t uid = session::GetUserID(c);
  std::vector<RequiredPluginResolution> out;
  for (const auto& want : *req.Plugins) {
    auto found = ResolveRequiredPlugin(uid, want.PluginID, want.Category, want.MinVersion, AppID());
    if (!found.ok()) {
      global::ReplyFail(
          c, AppLog(), global::kCodeNotFound,
          global::Sprintf("Required plugin %s is not available from your trusted repositories.", want.PluginID),
          found.error());
      return;
    }
    out.push_back(std::move(*found));
  }
  global::ReplyOK(c, out);
}

void AppPluginManager::RouteInstallFromRepo(web::Ctx& c) { InstallFromRepo(shared_from_this(), c); }

global::Error AppPluginManager::MountRepoInstallRoutes(web::RouteGroup& group, web::RouteGroup& admin) {
  static constexpr web::Route<AppPluginManager> kAdminRoutes[] = {
      {"POST", "/plugins/install/fromRepo", &AppPluginManager::RouteInstallFromRepo},
  };
  static constexpr web::Route<AppPluginManager> kRoutes[] = {
      {"POST", "/plugins/install/resolveRequired", &AppPluginManager::RouteResolveRequired},
  };
  if (auto err = web::Mount(admin, weak_from_this(), kAdminRoutes)) return err;
  return web::Mount(group, weak_from_this(), kRoutes);
}

}  // namespace pluginmgr
