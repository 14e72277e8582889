#include "settings/part.hpp"

#include "settings/settings.hpp"
#include "web/app.hpp"

namespace settings {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "settings routes",
          .routes =
              [](PartContext& p) {
                settings::RegisterRoutes(p.api);
                return None();
              }};
}

}  // namespace settings
