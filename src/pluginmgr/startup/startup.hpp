#pragma once
// The plugin services that belong to no single app, brought up once at
// start while the protected routes are registered: the shared tables, the
// core plugin settings, the default repositories (for each user at
// sign-in), the hourly plugin log clean-up, the update check with its
// stored update cards, and the repository and statistics routes under
// /api/plugins.

#include <vector>

#include "edition/edition.hpp"
#include "web/app.hpp"

namespace pluginmgr {

/// Runs the global plugin start-up and mounts the global plugin routes on
/// `api` (the protected /api group). Failures inside are logged; none stops
/// the start-up. Call once per process, after the task scheduler exists.
/// `seeds` are the edition's default repositories.
void RegisterRoutes(web::RouteGroup& api, std::vector<edition::PluginRepoSeed> seeds);

}  // namespace pluginmgr
