#include "monitor/part.hpp"

#include "monitor/aitools/aitools.hpp"
#include "monitor/monitor.hpp"
#include "web/app.hpp"

namespace monitor {

server::Part ServerPart() {
  // The AI scope "system" with the metrics report and the stack dump; the
  // monitor itself starts with the services (InitServices).
  return {.name = "process monitor",
          .init = server::Hook([] {
            monitor::aitools::RegisterScope();
            monitor::aitools::RegisterTools();
          }),
          .routes = server::Hook(&monitor::RegisterRoutes)};
}

}  // namespace monitor
