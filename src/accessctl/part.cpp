#include "accessctl/part.hpp"

#include "accessctl/access.hpp"
#include "web/app.hpp"

namespace accessctl {

server::Part ServerPart() {
  return {.name = "roles", .routes = server::Hook(&accessctl::RegisterRoutes)};
}

}  // namespace accessctl
