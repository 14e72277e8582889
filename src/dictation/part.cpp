#include "dictation/part.hpp"

#include "dictation/dictation.hpp"
#include "web/app.hpp"

namespace dictation {

server::Part ServerPart() {
  // The model files are served as stored: NewApp's compression skips their
  // prefix.
  return {.name = "dictation", .routes = server::Hook(&dictation::RegisterRoutes)};
}

}  // namespace dictation
