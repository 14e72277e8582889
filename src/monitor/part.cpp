#include "monitor/part.hpp"

#include "conf/rows.hpp"
#include "monitor/aitools/aitools.hpp"
#include "monitor/keys.hpp"
#include "monitor/monitor.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace monitor {

void DeclareSettings(conf::Rows& rows) {
  using conf::Rows;
  rows.In(conf::Section::kSystemMonitor);
  {
    auto& s = rows.Add(kRetentionDays, "G", "Monitor Metrics Retention (Days)");
    s.Options = {{"unit", "days"}};
    s.ValidationRules = {Rows::Min(1, "Retention must be at least 1 day."),
                         Rows::Max(90, "Retention must be at most 90 days.")};
  }
  auto& s = rows.Add(kSampleInterval, "G", "Monitor Sample Interval (Seconds)");
  s.Options = {{"unit", "seconds"}};
  s.ValidationRules = {Rows::Min(1, "Interval must be at least 1 second."),
                       Rows::Max(60, "Interval must be at most 60 seconds.")};
}

server::Part ServerPart() {
  // The AI scope "system" with the metrics report and the stack dump; the
  // monitor itself starts with the services (InitServices).
  return {.name = "process monitor",
          .state = [](services::Services& services) { services.Keep(monitor::InstallState()); },
          .settings = &DeclareSettings,
          .init = server::Hook([] {
            monitor::aitools::RegisterScope();
            monitor::aitools::RegisterTools();
          }),
          .routes = server::Hook(&monitor::RegisterRoutes)};
}

}  // namespace monitor
