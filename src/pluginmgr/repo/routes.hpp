#pragma once
// The repository routes of the administrators' /api group:
// POST /plugins/repos/list, /add, /preview, /remove and /plugins.

#include "web/app.hpp"

namespace pluginmgr {

/// Mounts the five repository routes on `api` (the protected /api group).
void RegisterRepoRoutes(web::RouteGroup& api);

}  // namespace pluginmgr
