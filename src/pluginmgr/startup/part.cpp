#include "pluginmgr/startup/part.hpp"

#include "edition/edition.hpp"
#include "pluginmgr/artifacts/artifacts.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "pluginmgr/recipes.hpp"
#include "pluginmgr/repo/repo.hpp"
#include "pluginmgr/startup/startup.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace pluginmgr {

server::Part ServerPart() {
  return {.name = "plugins",
          .state =
              [](services::Services& services) {
                // Read by the process monitor's sampler until the monitor ends.
                services.Keep(pluginmgr::pstats::InstallState());
                services.Keep(pluginmgr::InstallArtifactState());
                services.Keep(pluginmgr::InstallUserLocks());
                services.Keep(pluginmgr::InstallState());
                services.Keep(pluginmgr::InstallManagerState());
              },
          .routes = server::Hook([](server::PartContext& p) {
            pluginmgr::RegisterRoutes(p.api, (p.edition ? *p.edition : edition::Current()).DefaultPluginRepos);
          })};
}

}  // namespace pluginmgr
