#include "bgjobs/part.hpp"

#include "bgjobs/bgjobs.hpp"
#include "web/app.hpp"

namespace bgjobs {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "background jobs",
          .routes =
              [](PartContext& p) {
                // Before the notification routes; the manager itself starts
                // with the services (InitServices).
                return bgjobs::RegisterRoutes(p.api);
              }};
}

}  // namespace bgjobs
