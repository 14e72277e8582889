#include "settings/part.hpp"

#include "settings/settings.hpp"
#include "web/app.hpp"

namespace settings {

server::Part ServerPart() {
  return {.name = "settings routes", .routes = server::Hook(&settings::RegisterRoutes)};
}

}  // namespace settings
