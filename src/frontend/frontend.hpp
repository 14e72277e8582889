#pragma once
// Delivery of the web client and the public routes around it.
//
// The client is one page application: its files under /assets (packed into
// the program, or read from ./frontend-dist with --debug), user uploads
// under /uploads, and an index page rendered per request from the client's
// index.html. Any unknown page address outside the API, asset and upload
// paths answers with the index page, so the client routes it itself.
//
// Start-up calls, in its order:
//   RegisterPublicRoutes   with the other public routes
//   SetupFrontend          after the protected routes' groups exist
//   InitStartRouteUpdater  after the apps are registered
// and puts ServiceWorkerHeader on the root chain.
//
// Routes (besides /assets and /uploads):
//   GET  /.well-known/assetlinks.json   Android app links of the edition
//   GET  /downloads/mobile-app          307 to the edition's download
//   GET  /public/branding.js            window.__BRANDING for every page
//   GET  /public/logo.svg               the uploaded logo or the edition's
//   POST /pubrest/public-theme          the theme of the public pages

#include <optional>
#include <string>
#include <vector>

#include "edition/edition.hpp"
#include "embed/embed.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "web/app.hpp"

namespace frontend {

struct Options {
  /// Serve ./frontend-dist from disk and read its templates on every
  /// render (`--debug`).
  bool debug = false;
  /// The client tree with --debug.
  std::string debug_dir = "frontend-dist";
  /// The user uploads served under /uploads.
  std::string uploads_dir = "./uploads";
  /// The packed files to serve without --debug; the program's own when
  /// unset (tests give their own tree).
  std::optional<embed::FS> files;
};

/// Serves /assets and /uploads, makes the index page's template set and
/// installs the error handler that answers unknown pages with the index
/// page and leaves other errors without a body. Fails only when the
/// program holds no client files ("failed to get embedded frontend assets:
/// %v") or the index template does not parse.
global::Error SetupFrontend(web::App& app, const Options& options = {});

/// Root middleware: /assets/sw.js may control the whole origin and is never
/// cached.
void ServiceWorkerHeader(web::Ctx& c);

/// Mounts the public routes listed above: assetlinks and the download on
/// the root, the branding script and logo on `pub` (/public), the public
/// theme on `pubrest` (/pubrest).
global::Error RegisterPublicRoutes(web::App& app, web::RouteGroup& pub, web::RouteGroup& pubrest);

/// Keeps each user's `startRoute` in step with the apps the user switches
/// on and off.
void InitStartRouteUpdater();

/// The Digital Asset Links statement list for the edition's Android apps:
/// keys sorted, two-space indent, a final line break ("[]\n" when empty).
std::string AssetLinks(const std::vector<edition::AndroidApp>& apps);

/// The installed web app's manifest, named after the edition's product so
/// that the home screen, the browser title and authenticator apps agree.
std::string ManifestJSON(const edition::Branding& b);

/// The stored logo's file name when it is a plain name (no directory part),
/// else "".
std::string BrandingLogoOverrideName();

struct Logo {
  std::string bytes;
  std::string content_type;
};
/// The uploaded logo with its sniffed type; nothing when none is set, the
/// file is missing, unreadable, a link or not a recognisable file.
std::optional<Logo> BrandingLogoOverride();

/// The template data of the index page for `user_id` (0: a visitor).
json::Value IndexData(std::uint64_t user_id);

}  // namespace frontend
