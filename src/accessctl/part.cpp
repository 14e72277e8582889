#include "accessctl/part.hpp"

#include "accessctl/access.hpp"
#include "web/app.hpp"

namespace accessctl {

server::Part ServerPart() {
  using server::PartContext;
  return {.name = "roles",
          .routes =
              [](PartContext& p) -> global::Error {
                if (auto err = accessctl::RegisterRoleRoutes(p.api)) return err;
                if (auto err = accessctl::RegisterAclRoutes(p.app, p.api)) return err;
                return accessctl::RegisterRoleAppRoutes(p.api);
              }};
}

}  // namespace accessctl
