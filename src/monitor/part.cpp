#include "monitor/part.hpp"

#include "monitor/aitools/aitools.hpp"
#include "monitor/monitor.hpp"
#include "web/app.hpp"

namespace monitor {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "process monitor",
          .init =
              [](PartContext&) {
                // The AI scope "system" with the metrics report and the stack dump.
                monitor::aitools::RegisterScope();
                monitor::aitools::RegisterTools();
                return None();
              },
          .routes =
              [](PartContext& p) {
                // The monitor itself starts with the services (InitServices).
                return monitor::RegisterRoutes(p.api);
              }};
}

}  // namespace monitor
