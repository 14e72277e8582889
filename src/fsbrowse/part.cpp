#include "fsbrowse/part.hpp"

#include "fsbrowse/fsbrowse.hpp"
#include "web/app.hpp"

namespace fsbrowse {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "file picker",
          .routes =
              [](PartContext& p) {
                // Opens the picker root (start-up ends when it cannot).
                fsbrowse::RegisterRoutes(p.api);
                return None();
              }};
}

}  // namespace fsbrowse
