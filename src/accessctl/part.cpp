#include "accessctl/part.hpp"

#include "accessctl/access.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace accessctl {

server::Part ServerPart() {
  return {.name = "roles",
          .state = [](services::Services& services) { services.Keep(accessctl::InstallState()); },
          .routes = server::Hook(&accessctl::RegisterRoutes)};
}

}  // namespace accessctl
