#include "backendlogging/part.hpp"

#include "backendlogging/backendlogging.hpp"
#include "backendlogging/routes.hpp"
#include "concurrency/executor.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "backendlogging/internal/log.hpp"
#include "web/app.hpp"

namespace backendlogging {

server::Part ServerPart() {
  return {.name = "backend logging",
          .start = server::Hook([] {
            // First, so the later steps' lines are stored too. A log store
            // that cannot open leaves the terminal output as it was.
            if (auto err = backendlogging::Init(); err) {
              Log().Errorf("Failed to initialize backend logging: %v", err);
            }
          }),
          .routes = server::Hook([](web::RouteGroup& api) -> global::Error {
            if (auto err = backendlogging::RegisterRoutes(api)) return err;
            if (auto err = backendlogging::RegisterExtApi(); err) {
              return global::Errorf("failed to register logging external API: %w", err);
            }
            return {};
          })};
}

}  // namespace backendlogging
