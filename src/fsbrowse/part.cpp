#include "fsbrowse/part.hpp"

#include "fsbrowse/fsbrowse.hpp"
#include "web/app.hpp"

namespace fsbrowse {

server::Part ServerPart() {
  using server::PartContext;
  return {.name = "file picker",
          .routes =
              [](PartContext& p) {
                // Opens the picker root (without one the picker is off); a route
                // that cannot be mounted ends start-up.
                return fsbrowse::RegisterRoutes(p.api);
              }};
}

}  // namespace fsbrowse
