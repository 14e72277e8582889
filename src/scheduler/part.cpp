#include "scheduler/part.hpp"

#include "conf/rows.hpp"
#include "scheduler/keys.hpp"
#include "scheduler/scheduler.hpp"
#include "services/services.hpp"

namespace scheduler {

void DeclareSettings(conf::Rows& rows) {
  using conf::Rows;
  rows.In(conf::Section::kScheduler);
  {
    auto& s = rows.Add(kLogRetentionPeriod, "GA", "Scheduler Log Retention Period (Hours)");
    s.Options = {{"unit", "hours"}};
    s.ValidationRules = {Rows::Min(1, "The minimum retention period must be at least 1 hour."),
                         Rows::Max(9000, "The maximum retention period must be at most 9000 hours.")};
  }
  auto& s = rows.Add(kLogMaxEntriesPerTask, "GA", "Scheduler Max Log Entries Per Task");
  s.Options = {{"unit", "entries"}};
  s.ValidationRules = {Rows::Min(0), Rows::Max(999999, "The maximum retention period must be at most 999999 entries.")};
}

server::Part StatePart() {
  return {.name = "task scheduler state",
          .state = [](services::Services& services) { services.Keep(scheduler::InstallState()); }};
}

server::Part ServerPart() {
  return {.name = "task scheduler", .settings = &DeclareSettings, .init = server::Hook([](server::PartContext& ctx) {
            scheduler::InitMain({.executor = &ctx.timers});
          })};
}

}  // namespace scheduler
