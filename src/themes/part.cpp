#include "themes/part.hpp"

#include "themes/themes.hpp"
#include "web/app.hpp"

namespace themes {

server::Part ServerPart() {
  return {.name = "themes", .routes = server::Hook(&themes::RegisterRoutes)};
}

}  // namespace themes
