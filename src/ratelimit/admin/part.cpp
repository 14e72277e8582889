#include "ratelimit/admin/part.hpp"

#include "global/logging.hpp"
#include "ratelimit/history/history.hpp"
#include "ratelimit/internal/log.hpp"
#include "ratelimit/admin/admin.hpp"
#include "ratelimit/aitools/aitools.hpp"
#include "ratelimit/registry.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace ratelimit::admin {

server::Part LimitersPart() {
  return {.name = "rate limiters",
          .state = [](services::Services& services) { services.Keep(ratelimit::InstallState()); }};
}

server::Part ServerPart() {
  return {.name = "rate-limit admin",
          // The history's tickers run on the monitor's host and use the
          // limiters: kept after both, it takes them off the host before
          // either ends.
          .state = [](services::Services& services) { services.Keep(ratelimit::history::InstallState()); },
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
