#include "backendlogging/part.hpp"

#include "backendlogging/backendlogging.hpp"
#include "backendlogging/routes.hpp"
#include "concurrency/executor.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "web/app.hpp"

namespace backendlogging {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "backend logging",
          .start =
              [](concurrency::Executor&) {
                // First, so the later steps' lines are stored too. A log store
                // that cannot open leaves the terminal output as it was.
                if (auto err = backendlogging::Init(); err) {
                  logging::Errorf("Failed to initialize backend logging: %v", err);
                }
                return None();
              },
          .routes =
              [](PartContext& p) -> global::Error {
                if (auto err = backendlogging::RegisterRoutes(p.api)) return err;
                if (auto err = backendlogging::RegisterExtApi(); err) {
                  return global::Errorf("failed to register logging external API: %w", err);
                }
                return {};
              }};
}

}  // namespace backendlogging
