#include "dictation/part.hpp"

#include "dictation/dictation.hpp"
#include "web/app.hpp"

namespace dictation {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "dictation",
          .routes =
              [](PartContext& p) {
                // The model files are served as stored: NewApp's compression
                // skips their prefix.
                return dictation::RegisterRoutes(p.api);
              }};
}

}  // namespace dictation
