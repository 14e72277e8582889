#include "themes/part.hpp"

#include "themes/themes.hpp"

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
