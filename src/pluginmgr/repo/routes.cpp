#include "pluginmgr/repo/routes.hpp"

#include "global/readjson.hpp"
#include "pluginmgr/internal/log.hpp"
#include "pluginmgr/repo/listing.hpp"
#include "pluginmgr/repo/repo.hpp"
#include "session/session.hpp"
#include "web/routes.hpp"

namespace pluginmgr {

namespace {

struct RepoURLRequest {
  std::string URL;
  static void Describe(rec::Record<RepoURLRequest>& r) {
    r.Name("pluginmgr.addRepoRequest");
    r.Field("URL", &RepoURLRequest::URL).Json("url");
  }
};

struct ListRepoPluginsRequest {
  std::string RepoURL;
  std::string AppID;
  static void Describe(rec::Record<ListRepoPluginsRequest>& r) {
    r.Name("pluginmgr.listRepoPluginsRequest");
    r.Field("RepoURL", &ListRepoPluginsRequest::RepoURL).Json("repoUrl");
    r.Field("AppID", &ListRepoPluginsRequest::AppID).Json("appId");
  }
};

struct AddRepoReply {
  std::string URL;
  std::string Label;
  static void Describe(rec::Record<AddRepoReply>& r) {
    r.Name("pluginmgr.addRepoReply");
    r.Field("URL", &AddRepoReply::URL).Json("url");
    r.Field("Label", &AddRepoReply::Label).Json("label");
  }
};

void ListReposHandler(web::Ctx& c) { global::ReplyOK(c, ListRepos(session::GetUserID(c))); }

// The URL rule is AddRepo's own, so a bad URL gets its sentence.
void AddRepoHandler(web::Ctx& c) {
  RepoURLRequest req;
  if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
  auto added = AddRepo(session::GetUserID(c), req.URL);
  if (!added.ok()) return global::ReplyError(c, Log(), added.error());
  global::ReplyOK(c, AddRepoReply{.URL = req.URL, .Label = added->RepoName});
}

void PreviewRepoHandler(web::Ctx& c) {
  RepoURLRequest req;
  if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
  auto preview = PreviewRepo(session::GetUserID(c), req.URL);
  if (!preview.ok()) return global::ReplyError(c, Log(), preview.error());
  global::ReplyOK(c, *preview);
}

void RemoveRepoHandler(web::Ctx& c) {
  RepoURLRequest req;
  if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
  if (auto err = RemoveRepo(session::GetUserID(c), req.URL); err) return global::ReplyError(c, Log(), err);
  global::ReplyOK(c, true);
}

void ListRepoPluginsHandler(web::Ctx& c) {
  ListRepoPluginsRequest req;
  if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
  global::ReplyOK(c, ListRepoPlugins(session::GetUserID(c), req.RepoURL, req.AppID));
}

}  // namespace

void RegisterRepoRoutes(web::RouteGroup& api) {
  static constexpr web::Route<> kRoutes[] = {
      {"POST", "/plugins/repos/list", &ListReposHandler},
      {"POST", "/plugins/repos/add", &AddRepoHandler},
      {"POST", "/plugins/repos/preview", &PreviewRepoHandler},
      {"POST", "/plugins/repos/remove", &RemoveRepoHandler},
      {"POST", "/plugins/repos/plugins", &ListRepoPluginsHandler},
  };
  // Fails only on a malformed path above.
  if (auto err = web::Mount(api, kRoutes)) Log().Errorf("failed to mount the repository routes: %v", err);
}

}  // namespace pluginmgr
