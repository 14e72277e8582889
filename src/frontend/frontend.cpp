#include "frontend/frontend.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "appcore/registry.hpp"
#include "cmd/flags.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "files/filetype.hpp"
#include "frontend/keys.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "frontend/internal/log.hpp"
#include "global/readjson.hpp"
#include "global/resp.hpp"
#include "session/session.hpp"
#include "settings/keys.hpp"
#include "templater/strtemplate.hpp"
#include "themes/keys.hpp"
#include "types/types.hpp"
#include "user/keys.hpp"
#include "web/ctx.hpp"
#include "web/routes.hpp"
#include "web/static_files.hpp"

namespace frontend {

using global::Errorf;

namespace {

constexpr std::string_view kIndexTemplate = "index.html";
constexpr std::string_view kNoStore = "no-cache, no-store, must-revalidate";
// Where this build runs, named as the client expects them.
constexpr std::string_view kSystemOS = "linux";
constexpr std::string_view kSystemArch = "amd64";
// Paths that never fall back to the index page.
constexpr std::string_view kNoIndexPrefixes[] = {"/api/",     "/extapi/", "/mcp/",    "/public/",
                                                 "/pubrest/", "/assets/", "/uploads/"};

// The index page's templates: parsed once from the packed tree, or from
// disk on every render with --debug.
class Pages {
 public:
  static global::Result<std::shared_ptr<Pages>> FromTree(const embed::FS& fs) {
    auto pages = std::shared_ptr<Pages>(new Pages());
    const auto* index = fs.Open(kIndexTemplate);
    if (index == nullptr) return Errorf("no %s in the web client", kIndexTemplate);
    if (auto err = pages->set_.Parse(std::string(kIndexTemplate), index->data)) return err;
    return pages;
  }
  static std::shared_ptr<Pages> FromDisk(std::string dir) {
    auto pages = std::shared_ptr<Pages>(new Pages());
    pages->dir_ = std::move(dir);
    return pages;
  }

  global::Result<std::string> Render(const json::Value& data) const {
    if (dir_.empty()) return set_.Execute(kIndexTemplate, data);
    std::ifstream in(files::JoinPath({dir_, kIndexTemplate}), std::ios::binary);
    if (!in) return Errorf("failed to read %s/%s", dir_, kIndexTemplate);
    std::stringstream text;
    text << in.rdbuf();
    auto set = templater::TemplateSet::HTML("frontend");
    if (auto err = set.Parse(std::string(kIndexTemplate), text.str())) return err;
    return set.Execute(kIndexTemplate, data);
  }

 private:
  Pages() : set_(templater::TemplateSet::HTML("frontend")) {}
  templater::TemplateSet set_;
  std::string dir_;  // set: read on every render
};

std::string MediaType(std::string_view content_type) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  std::string out(t);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

void Index(web::Ctx& c, const Pages& pages) {
  if (MediaType(c.Header("Content-Type")) == "application/json") {
    c.Status(404);
    return;
  }
  const std::uint64_t user_id = session::GetUserID(c);
  auto html = pages.Render(IndexData(user_id));
  if (!html.ok()) {
    Log().Errorf("Failed to render the index page: %v", html.error());
    c.Status(500);
    return;
  }
  c.Set("Cache-Control", kNoStore);
  c.Send(std::move(html).value(), "text/html; charset=utf-8");
}

bool FallsBackToIndex(std::string_view path) {
  for (auto prefix : kNoIndexPrefixes) {
    if (path.starts_with(prefix)) return false;
  }
  return true;
}

// Files of the packed tree under the /assets wildcard, with validators and
// ranges as files from disk have.
web::Handler EmbeddedAssets(embed::FS fs) {
  const std::time_t built = std::time(nullptr);
  return [fs = std::move(fs), built](web::Ctx& c) {
    const auto* f = fs.Open(c.Param("*"));
    if (f == nullptr) {
      c.StopWithStatus(404);
      return;
    }
    c.SendContent(f->data, c.Param("*"), f->ETag(), built);
  };
}

std::string Quote(std::string_view s) { return global::Sprintf("%q", s); }

// The stored logo, opened below the branding directory without following a
// link at either step.
std::optional<std::string> ReadOverride(const std::string& name) {
  const std::string dir = files::AppDataDir(conf::kCoreAppID, {"branding"});
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dfd < 0) {
    if (errno != ENOENT) Log().Warnf("Failed to load branding logo override %s: %s", name, std::strerror(errno));
    return std::nullopt;
  }
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  int open_errno = errno;
  ::close(dfd);
  if (fd < 0) {
    if (open_errno != ENOENT) {
      Log().Warnf("Failed to load branding logo override %s: %s", name, std::strerror(open_errno));
    }
    return std::nullopt;
  }
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) {
    Log().Warnf("Failed to load branding logo override %s: not a readable file", name);
    return std::nullopt;
  }
  return bytes;
}

conf::Config& Core() { return conf::Instance(conf::kCoreAppID); }

}  // namespace

namespace {

// Whether nobody has an account yet: the first visitor then learns that
// the account they create administers the instance. A failed count says
// no, so a store fault never invites a stranger to take the instance over.
bool NoAccountsYet() {
  const db::DB main = db::MainDB();
  if (!main) return false;
  auto total = main.Count<types::User>();
  return total.ok() && *total == 0;
}

}  // namespace

json::Value IndexData(std::uint64_t user_id) {
  const edition::Edition ed = edition::Current();
  std::string theme = ed.DefaultTheme;
  if (user_id != 0) theme = Core().GetString(user_id, themes::kActiveTheme.name, ed.DefaultTheme);
  const bool registration = Core().Get(0, user::kRegistrationEnabled);
  return json::Value{{"CSP", Core().Get(0, frontend::kCSP)},
                     {"Theme", theme},
                     {"BootBackground", ed.Branding.BootBackground},
                     {"TabTitle", ed.Branding.TabTitle},
                     {"ThemeColor", ed.Branding.ThemeColor},
                     {"RegistrationEnabled", registration},
                     {"FirstAccount", user_id == 0 && registration && NoAccountsYet()},
                     {"Version", cmd::kVersion},
                     {"SystemOS", kSystemOS},
                     {"SystemArch", kSystemArch}};
}

global::Error SetupFrontend(web::App& app, const Options& options) {
  // The file routes' handlers are made for their tree or directory, which
  // a route table's row (a named function) cannot hold, so they are
  // registered one by one.
  std::shared_ptr<Pages> pages;
  if (!options.debug) {
    Log().Infof("Using embedded web sources");
    auto tree = (options.files ? *options.files : embed::FS::Program()).Sub("frontend-dist");
    if (!tree.ok()) return Errorf("failed to get embedded frontend assets: %v", tree.error());
    auto parsed = Pages::FromTree(*tree);
    if (!parsed.ok()) return Errorf("failed to get embedded frontend assets: %v", parsed.error());
    pages = *parsed;
    app.Get("/assets/*", EmbeddedAssets(*tree));
  } else {
    pages = Pages::FromDisk(options.debug_dir);
    app.Get("/assets/*", web::Static(options.debug_dir));
  }
  app.Get("/uploads/*", web::Static(options.uploads_dir));

  // Every error status ends here. A reply that already has a body (an
  // envelope sent with an error status) stays as it is; a bare 404 of a
  // page address becomes the index page; everything else keeps its status
  // without a body.
  app.SetErrorHandler([pages](web::Ctx& c) {
    if (!c.ResponseBody().empty() || c.HasFileBody()) return;
    if (c.StatusCode() == 404 && c.ResponseHeader("Content-Type") != "application/json" &&
        FallsBackToIndex(c.Path())) {
      c.Status(200);
      Index(c, *pages);
    }
  });
  return {};
}

void ServiceWorkerHeader(web::Ctx& c) {
  if (c.Path() == "/assets/sw.js") {
    c.Set("Service-Worker-Allowed", "/");
    c.Set("Cache-Control", kNoStore);
  }
  c.Next();
}

std::string AssetLinks(const std::vector<edition::AndroidApp>& apps) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& a : apps) {
    // nlohmann's objects keep their keys sorted.
    list.push_back({{"relation", {"delegate_permission/common.handle_all_urls"}},
                    {"target",
                     {{"namespace", "android_app"},
                      {"package_name", a.PackageName},
                      {"sha256_cert_fingerprints", a.CertSHA256}}}});
  }
  return list.dump(2) + "\n";
}

std::string ManifestJSON(const edition::Branding& b) {
  const std::string name = b.ProductName.empty() ? "Terminal" : b.ProductName;
  const std::string color = b.ThemeColor.empty() ? "#121014" : b.ThemeColor;
  nlohmann::json icons = nlohmann::json::array();
  icons.push_back({{"src", "/assets/icons/icon-192.png"}, {"sizes", "192x192"}, {"type", "image/png"}, {"purpose", "any"}});
  icons.push_back({{"src", "/assets/icons/icon-512.png"}, {"sizes", "512x512"}, {"type", "image/png"}, {"purpose", "any"}});
  icons.push_back({{"src", "/public/logo.svg"}, {"sizes", "any"}, {"type", "image/svg+xml"}});
  nlohmann::json m = {{"name", name},
                      {"short_name", b.LogoText.empty() ? name : b.LogoText},
                      {"start_url", "/"},
                      {"scope", "/"},
                      {"display", "standalone"},
                      {"background_color", color},
                      {"theme_color", color},
                      {"icons", icons}};
  return m.dump(2) + "\n";
}

std::string BrandingLogoOverrideName() {
  std::string name = Core().Get(0, settings::kBrandingLogo);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    return "";
  }
  return name;
}

std::optional<Logo> BrandingLogoOverride() {
  const std::string name = BrandingLogoOverrideName();
  if (name.empty()) return std::nullopt;
  auto bytes = ReadOverride(name);
  if (!bytes) return std::nullopt;
  global::Result<std::string> type = Errorf("empty file");
  if (!bytes->empty()) type = files::SniffMIME(std::string_view(*bytes).substr(0, files::kSniffBytes));
  if (!type.ok() || type->empty() || *type == "application/x-empty" || *type == "application/octet-stream") {
    Log().Warnf("Branding logo override %s is not a recognizable image", name);
    return std::nullopt;
  }
  return Logo{.bytes = std::move(*bytes), .content_type = *type};
}

namespace {

struct PublicThemeRequest {
  std::string AppID;
  static void Describe(rec::Record<PublicThemeRequest>& r) { r.Field("AppID", &PublicThemeRequest::AppID).Json("appId"); }
};

void PublicTheme(web::Ctx& c) {
  PublicThemeRequest req;
  if (!global::ReadJSON(c, req)) return;
  const edition::Edition ed = edition::Current();
  if (req.AppID != "sysapp_help" && req.AppID != "sysapp_accounting") {
    c.SendJSON(global::FailBody(global::kCodeInternal, std::string("unknown appId")));
    return;
  }
  // The app's global setting "<appId>.public.theme"; the edition's default
  // until the app has stored one.
  std::string theme = ed.DefaultTheme;
  if (conf::Config* store = conf::Find(req.AppID)) theme = store->GetString(0, "public.theme", ed.DefaultTheme);
  nlohmann::json themes = nlohmann::json::array();
  for (const auto& t : ed.Themes) {
    themes.push_back({{"themeId", t.ThemeID}, {"name", t.Name}, {"description", t.Description}});
  }
  global::ReplyOK(c, nlohmann::json{{"themeId", theme},
                                    {"defaultId", ed.DefaultTheme},
                                    {"themes", themes},
                                    {"productName", ed.Branding.ProductName}});
}

// The Android app links of the edition, for the app's verification.
void AssetLinksRoute(web::Ctx& c) {
  c.Set("Cache-Control", "public, max-age=3600");
  c.Send(AssetLinks(edition::Current().Branding.AndroidApps), "application/json");
}

void MobileAppRoute(web::Ctx& c) { c.Redirect(edition::Current().Branding.MobileDownloadURL, 307); }

void BrandingScriptRoute(web::Ctx& c) {
  const edition::Branding b = edition::Current().Branding;
  const std::string logo_url = BrandingLogoOverrideName().empty() ? b.LogoURL : "/public/logo.svg";
  std::string script = global::Sprintf(
      "window.__BRANDING={productName:%s,logoText:%s,logoUrl:%s,backendName:%s,ddnsDomain:%s,"
      "mobileLinkScheme:%s,mobileDownloadUrl:%s,vaultDownloadUrl:%s,fdroidRepoUrl:%s,fdroidRepoFingerprint:%s};",
      Quote(b.ProductName), Quote(b.LogoText), Quote(logo_url), Quote(b.BackendName), Quote(b.DDNSDomain),
      Quote(b.MobileLinkScheme), Quote(b.MobileDownloadURL), Quote(b.VaultDownloadURL), Quote(b.FdroidRepoURL),
      Quote(b.FdroidRepoFingerprint));
  script +=
      "(function(){var b=window.__BRANDING;if(!b)return;if(b.productName&&document.title.includes('Brimel'))"
      "{document.title=document.title.replace('Brimel',b.productName)}})();";
  c.Set("Cache-Control", "no-cache");
  c.Send(std::move(script), "application/javascript");
}

void ManifestRoute(web::Ctx& c) {
  c.Set("Cache-Control", "no-cache");
  c.Send(ManifestJSON(edition::Current().Branding), "application/manifest+json");
}

void LogoRoute(web::Ctx& c) {
  c.Set("Cache-Control", "no-cache");
  if (auto logo = BrandingLogoOverride()) {
    c.Send(std::move(logo->bytes), logo->content_type);
    return;
  }
  c.Send(edition::LogoSVG(), "image/svg+xml");
}

// At the root, under /public and under /pubrest.
constexpr web::Route<> kRootRoutes[] = {
    {"GET", "/.well-known/assetlinks.json", &AssetLinksRoute, web::kQuick},
    {"GET", "/downloads/mobile-app", &MobileAppRoute, web::kQuick},
};
constexpr web::Route<> kPublicRoutes[] = {
    {"GET", "/branding.js", &BrandingScriptRoute},
    {"GET", "/manifest.webmanifest", &ManifestRoute},
    {"GET", "/logo.svg", &LogoRoute},
};
constexpr web::Route<> kPublicRestRoutes[] = {
    {"POST", "/public-theme", &PublicTheme},
};

}  // namespace

global::Error RegisterPublicRoutes(web::App& app, web::RouteGroup& pub, web::RouteGroup& pubrest) {
  if (auto err = web::Mount(app.Root(), kRootRoutes)) return err;
  if (auto err = web::Mount(pub, kPublicRoutes)) return err;
  return web::Mount(pubrest, kPublicRestRoutes);
}

namespace {

std::string ApiPrefixOf(const json::Value& info) {
  auto it = info.find("apiPrefix");
  return it != info.end() && it->is_string() ? it->get<std::string>() : "";
}

// The user's enabled apps in menu order. ListEnabled lists every
// registered app with its "enabled" flag; the app an event is about counts
// as the event says, whatever its record shows.
std::vector<json::Value> EnabledApps(apps::Registry& registry, std::uint64_t user_id, std::string_view app_id,
                                     bool app_enabled) {
  std::vector<json::Value> out;
  for (auto& info : registry.ListEnabled(user_id)) {
    auto id = info.find("id");
    const bool is_app = id != info.end() && id->is_string() && id->get_ref<const std::string&>() == app_id;
    auto flag = info.find("enabled");
    const bool enabled = is_app ? app_enabled : flag != info.end() && flag->is_boolean() && flag->get<bool>();
    if (enabled) out.push_back(std::move(info));
  }
  return out;
}

void OnAppEnabled(const events::AppEnabled& e) {
  auto* registry = apps::Get();
  if (registry == nullptr) return;
  auto enabled = EnabledApps(*registry, e.UserID, e.AppID, true);
  if (enabled.size() != 1) return;
  (void)Core().SetString(e.UserID, frontend::kStartRoute.name, "/views/" + ApiPrefixOf(enabled.front()));
}

void OnAppDisabled(const events::AppDisabled& e) {
  auto* registry = apps::Get();
  if (registry == nullptr) return;
  const std::string start = Core().Get(e.UserID, frontend::kStartRoute);
  std::string prefix;
  for (const auto& info : registry->GetAppInfo(e.UserID)) {
    auto id = info.find("id");
    if (id != info.end() && id->is_string() && id->get<std::string>() == e.AppID) {
      prefix = ApiPrefixOf(info);
      break;
    }
  }
  if (prefix.empty() || start.find("/views/" + prefix) == std::string::npos) return;
  auto enabled = EnabledApps(*registry, e.UserID, e.AppID, false);
  const std::string next = enabled.empty() ? "/views/welcome" : "/views/" + ApiPrefixOf(enabled.front());
  (void)Core().SetString(e.UserID, frontend::kStartRoute.name, next);
}

}  // namespace

void InitStartRouteUpdater() {
  events::Default().Subscribe<events::AppEnabled>(OnAppEnabled);
  events::Default().Subscribe<events::AppDisabled>(OnAppDisabled);
}

}  // namespace frontend
