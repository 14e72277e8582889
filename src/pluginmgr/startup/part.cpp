#include "pluginmgr/startup/part.hpp"

#include "edition/edition.hpp"
#include "pluginmgr/startup/startup.hpp"
#include "web/app.hpp"

namespace pluginmgr {

server::Part ServerPart() {
  return {.name = "plugins", .routes = server::Hook([](server::PartContext& p) {
            pluginmgr::RegisterRoutes(p.api, (p.edition ? *p.edition : edition::Current()).DefaultPluginRepos);
          })};
}

}  // namespace pluginmgr
