// The documents a repository serves: publicly for a public repository,
// through signed external requests for any repository, and the owner's key
// routes.
#include <memory>

#include "apps/plugin_repo/internal/log.hpp"
#include "apps/plugin_repo/internal/params.hpp"
#include "apps/plugin_repo/plugin_repo.hpp"
#include "db/store.hpp"
#include "codec/disposition.hpp"
#include "externalapi/caller.hpp"
#include "externalapi/endpoints.hpp"
#include "externalapi/types.hpp"
#include "global/readjson.hpp"
#include "web/routes.hpp"

namespace plugin_repo {
namespace {

// The repository scope check of the external endpoints, after the gateway
// stored the authenticated key: "plugin_repo.<slug>" or a wildcard over it.
void RepoScope(web::Ctx& c) {
  const externalapi::APIKey* key = externalapi::RequestKey(c);
  if (key == nullptr) {
    global::ReplyWith(global::NewExtError(global::kCodeInvalidInput, {}, "Invalid API key context"), c);
    return;
  }
  const std::string required = "plugin_repo." + std::string(c.Param("slug"));
  if (!key->Enabled || !externalapi::ScopeCovers(key->Scopes, required)) {
    global::ReplyWith(
        global::NewExtError(global::kCodeInvalidInput, {}, "API key does not have access to this repository"), c);
    return;
  }
  c.Next();
}

bool IsHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

}  // namespace

global::Error PluginRepoApp::RegisterRoutes(apps::SetupContext& s) {
  static constexpr web::Route<PluginRepoApp> kPublic[] = {
      {"GET", "/v1/{slug}/index", &PluginRepoApp::PublicIndex},
      {"GET", "/v1/{slug}/index.sig", &PluginRepoApp::PublicSignature},
      {"GET", "/v1/{slug}/repo.pub", &PluginRepoApp::PublicRepoPub},
      {"GET", "/v1/{slug}/files/{sha256}", &PluginRepoApp::PublicFile},
  };
  if (auto err = web::Mount(s.pubrest, *this, kPublic)) return err;
  static constexpr web::Route<PluginRepoApp> kOwner[] = {
      {"POST", "/repos/create", &PluginRepoApp::CreateRepo},
      {"POST", "/repos/list", &PluginRepoApp::ListRepos},
      {"POST", "/repos/update", &PluginRepoApp::UpdateRepo},
      {"POST", "/repos/delete", &PluginRepoApp::DeleteRepo},
      {"POST", "/plugins/create", &PluginRepoApp::CreatePlugin},
      {"POST", "/plugins/list", &PluginRepoApp::ListPlugins},
      {"POST", "/plugins/update", &PluginRepoApp::UpdatePlugin},
      {"POST", "/plugins/delete", &PluginRepoApp::DeletePlugin},
      {"POST", "/releases/create", &PluginRepoApp::CreateRelease},
      {"POST", "/releases/list", &PluginRepoApp::ListReleases},
      {"POST", "/releases/delete", &PluginRepoApp::DeleteRelease},
      {"POST", "/releases/yank", &PluginRepoApp::YankRelease},
      {"POST", "/files/upload", &PluginRepoApp::UploadFile, {.max_body = kMaxUploadBytes}},
      {"POST", "/repos/{repoID:uint64}/repo-key", &PluginRepoApp::RepoKey},
      {"POST", "/repos/{repoID:uint64}/rotate-key", &PluginRepoApp::RotateKey},
      {"POST", "/repos/{repoID}/dev-keys/create", &PluginRepoApp::CreateDevKey},
      {"POST", "/repos/{repoID}/dev-keys/list", &PluginRepoApp::ListRepoDevKeys},
      {"POST", "/dev-keys/list", &PluginRepoApp::ListAllDevKeys},
      {"POST", "/dev-keys/{keyID}/revoke", &PluginRepoApp::RevokeDevKey},
      {"POST", "/repos/{repoID}/settings", &PluginRepoApp::RepoSettings},
      {"POST", "/repos/{repoID}/submissions/list", &PluginRepoApp::ListRepoSubmissions},
      {"POST", "/submissions/list", &PluginRepoApp::ListAllSubmissions},
      {"POST", "/submissions/{subID}/approve", &PluginRepoApp::ApproveSubmission},
      {"POST", "/submissions/{subID}/reject", &PluginRepoApp::RejectSubmission},
      {"POST", "/author-keys/{keyID}/revoke", &PluginRepoApp::RevokeAuthorKey},
      {"POST", "/author-keys/{keyID}/raise-min-version", &PluginRepoApp::RaiseMinKeyVersion},
      {"POST", "/entries/{entryID}/block", &PluginRepoApp::BlockEntry},
      {"POST", "/entries/{entryID}/unblock", &PluginRepoApp::UnblockEntry},
      {"POST", "/entries/{entryID}/purge", &PluginRepoApp::PurgeEntry},
  };
  return web::Mount(s.api, *this, kOwner);
}

global::Error PluginRepoApp::RegisterExtAPI() {
  static constexpr web::Guard kRepoScope[] = {RepoScope};
  static constexpr externalapi::Endpoint<PluginRepoApp> kEndpoints[] = {
      {.method = "GET",
       .path = "/{slug}/index",
       .scope = "plugin_repo",
       .description = "Get plugin repo index (private repos, HMAC-protected)",
       .handler = &PluginRepoApp::ExternalIndex,
       .limit = {.rps = 5, .burst = 10},
       .options = {.hidden = true},
       .guards = kRepoScope},
      {.method = "GET",
       .path = "/{slug}/index.sig",
       .scope = "plugin_repo",
       .description = "Detached Ed25519 signature over the private plugin repo index",
       .handler = &PluginRepoApp::ExternalSignature,
       .limit = {.rps = 5, .burst = 10},
       .options = {.hidden = true},
       .guards = kRepoScope},
      {.method = "GET",
       .path = "/{slug}/files/{sha256}",
       .scope = "plugin_repo",
       .description = "Download plugin wasm binary (private repos, HMAC-protected)",
       .handler = &PluginRepoApp::ExternalFile,
       .limit = {.rps = 2, .burst = 5},
       .options = {.hidden = true},
       .guards = kRepoScope},
  };
  return externalapi::Mount({.app_id = kID, .app_scope = "plugin_repo"}, *this, kEndpoints);
}

// ---------------------------------------------------------------- serving

std::optional<RepoPluginRepo> PluginRepoApp::ServedRepo(web::Ctx& c, bool need_public) {
  auto repo = db::MainDB().WithContext(c.Context()).First<RepoPluginRepo>("slug = ? AND deleted_at IS NULL",
                                                                          {std::string(c.Param("slug"))});
  if (!repo.ok()) {
    c.StopWithStatus(404);
    return std::nullopt;
  }
  if (need_public && !repo->IsPublic) {
    c.StopWithStatus(403);
    return std::nullopt;
  }
  return std::move(repo).value();
}

void PluginRepoApp::ServeIndex(web::Ctx& c, std::string_view prefix, bool need_public, bool signature) {
  auto repo = ServedRepo(c, need_public);
  if (!repo) return;
  auto doc = MarshalSignedIndex(db::MainDB().WithContext(c.Context()), repo->Slug,
                                BaseURL(c.IsTLS(), c.Host(), prefix));
  if (!doc.ok()) {
    Log().Errorf("failed to serve the index of %s: %v", repo->Slug, doc.error());
    c.StopWithStatus(404);
    return;
  }
  if (signature) {
    c.Send(std::move(doc->signature), "text/plain");
  } else {
    c.Send(std::move(doc->bytes), "application/json");
  }
}

void PluginRepoApp::PublicIndex(web::Ctx& c) { ServeIndex(c, kPublicPrefix, true, false); }
void PluginRepoApp::PublicSignature(web::Ctx& c) { ServeIndex(c, kPublicPrefix, true, true); }
void PluginRepoApp::ExternalIndex(web::Ctx& c) { ServeIndex(c, kExternalPrefix, false, false); }
void PluginRepoApp::ExternalSignature(web::Ctx& c) { ServeIndex(c, kExternalPrefix, false, true); }

void PluginRepoApp::PublicRepoPub(web::Ctx& c) {
  auto repo = ServedRepo(c, true);
  if (!repo) return;
  auto key = GetOrCreateRepoSigningKey(repo->Slug);
  if (!key.ok()) {
    Log().Errorf("failed to load the key of %s: %v", repo->Slug, key.error());
    c.StopWithStatus(500);
    return;
  }
  c.SendJSON(rec::ToJSON(RepoPubDocument{.KeyID = key->KeyID, .Pubkey = key->Pubkey}));
}

void PluginRepoApp::PublicFile(web::Ctx& c) {
  auto repo = ServedRepo(c, true);
  if (repo) ServeFileByHash(c, *repo, c.Param("sha256"));
}

void PluginRepoApp::ExternalFile(web::Ctx& c) {
  auto repo = ServedRepo(c, false);
  if (repo) ServeFileByHash(c, *repo, c.Param("sha256"));
}

void PluginRepoApp::ServeFileByHash(web::Ctx& c, const RepoPluginRepo& repo, std::string_view sha256) {
  const db::DB h = db::MainDB().WithContext(c.Context());
  const std::string hash(sha256);
  if (!IsHexDigest(hash)) {
    c.StopWithStatus(404);
    return;
  }
  auto file = h.First<RepoFile>("sha256 = ?", {hash});
  auto used = h.Count<RepoPluginRelease>(
      "sha256 = ? AND plugin_entry_id IN (SELECT repo_plugin_entry_id FROM plugin_repo_associations WHERE "
      "repo_plugin_repo_id = ?)",
      {hash, repo.ID});
  if (!file.ok() || !used.ok() || *used == 0) {
    c.StopWithStatus(404);
    return;
  }
  // The stored path is ours, but only a file inside the files directory
  // named by its digest is ever served.
  const std::string path = FilesDir() + "/" + hash + ".wasm";
  c.Set("Content-Type", "application/wasm");
  c.Set("Cache-Control", "public, max-age=31536000");
  c.Set("Content-Disposition", codec::AttachmentDisposition(hash + ".wasm"));
  if (auto err = c.SendFile(path)) Log().Errorf("failed to send file %s: %v", hash, err);
}

// ---------------------------------------------------------------- owner key routes

void PluginRepoApp::RepoKey(web::Ctx& c) {
  auto id = PathID(c, "repoID");
  auto repo = id ? db::MainDB().WithContext(c.Context()).First<RepoPluginRepo>("id = ? AND deleted_at IS NULL", {*id})
                 : global::Result<RepoPluginRepo>(global::errs::kNotFound);
  if (!repo.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Repository not found.", repo.error());
    return;
  }
  auto key = GetOrCreateRepoSigningKey(repo->Slug);
  if (!key.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load repo key.", key.error());
    return;
  }
  global::ReplyOK(c, RepoPubDocument{.KeyID = key->KeyID, .Pubkey = key->Pubkey});
}

void PluginRepoApp::RotateKey(web::Ctx& c) {
  auto id = PathID(c, "repoID");
  auto repo = id ? db::MainDB().WithContext(c.Context()).First<RepoPluginRepo>("id = ? AND deleted_at IS NULL", {*id})
                 : global::Result<RepoPluginRepo>(global::errs::kNotFound);
  if (!repo.ok()) {
    global::ReplyFail(c, Log(), global::kCodeNotFound, "Repository not found.", repo.error());
    return;
  }
  if (!MayManageRepo(c, *repo)) {
    RefuseRepoChange(c);
    return;
  }
  auto key = RotateRepoSigningKey(repo->ID, repo->Slug);
  if (!key.ok()) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to rotate repo key.", key.error());
    return;
  }
  global::ReplyOK(c, RepoPubDocument{.KeyID = key->KeyID, .Pubkey = key->Pubkey});
}

}  // namespace plugin_repo
