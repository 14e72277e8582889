#include "themes/part.hpp"

#include "themes/themes.hpp"
#include "web/app.hpp"

namespace themes {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "themes",
          .routes =
              [](PartContext& p) {
                themes::RegisterRoutes(p.api);
                return None();
              }};
}

}  // namespace themes
