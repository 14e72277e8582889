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
                return settings::RegisterRoutes(p.api);
              }};
}

}  // namespace settings
