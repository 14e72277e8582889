#include "pluginmgr/startup/part.hpp"

#include "edition/edition.hpp"
#include "pluginmgr/startup/startup.hpp"
#include "web/app.hpp"

namespace pluginmgr {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "plugins",
          .routes =
              [](PartContext& p) {
                pluginmgr::RegisterRoutes(p.api, (p.edition ? *p.edition : edition::Current()).DefaultPluginRepos);
                return None();
              }};
}

}  // namespace pluginmgr
