#include "accessctl/part.hpp"

#include "accessctl/access.hpp"
#include "web/app.hpp"

namespace accessctl {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "roles",
          .routes =
              [](PartContext& p) {
                accessctl::RegisterRoleRoutes(p.api);
                accessctl::RegisterAclRoutes(p.app, p.api);
                accessctl::RegisterRoleAppRoutes(p.api);
                return None();
              }};
}

}  // namespace accessctl
