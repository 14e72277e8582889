#include "ratelimit/admin/part.hpp"

#include "global/logging.hpp"
#include "ratelimit/internal/log.hpp"
#include "ratelimit/admin/admin.hpp"
#include "ratelimit/aitools/aitools.hpp"
#include "web/app.hpp"

namespace ratelimit::admin {

server::Part ServerPart() {
  return {.name = "rate-limit admin",
          .init = server::Hook([] {
            // After the history store, so the stored overrides meet a
            // registry whose history is installed.
            if (auto err = ratelimit::admin::Init(); err) {
              Log().Errorf("Failed to initialize rate limit admin: %v", err);
            }
            // The history and incident reports, in the AI scope "system".
            ratelimit::aitools::RegisterTools();
          }),
          .routes = server::Hook(&ratelimit::admin::RegisterRoutes)};
}

}  // namespace ratelimit::admin
