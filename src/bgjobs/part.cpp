#include "bgjobs/part.hpp"

#include "bgjobs/bgjobs.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace bgjobs {

server::Part ServerPart() {
  // Before the notification routes; the manager itself starts with the
  // services (InitServices).
  return {.name = "background jobs",
          .state = [](services::Services& services) { services.Keep(bgjobs::InstallState()); },
          .routes = server::Hook(&bgjobs::RegisterRoutes)};
}

}  // namespace bgjobs
