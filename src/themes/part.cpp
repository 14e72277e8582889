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
                return themes::RegisterRoutes(p.api);
              }};
}

}  // namespace themes
