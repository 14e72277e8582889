#include "fsbrowse/part.hpp"

#include "fsbrowse/fsbrowse.hpp"
#include "web/app.hpp"

namespace fsbrowse {

server::Part ServerPart() {
  // Opens the picker root (start-up ends when it cannot).
  return {.name = "file picker", .routes = server::Hook(&fsbrowse::RegisterRoutes)};
}

}  // namespace fsbrowse
