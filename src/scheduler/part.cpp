#include "scheduler/part.hpp"

#include "scheduler/scheduler.hpp"

namespace scheduler {

server::Part ServerPart() {
  return {.name = "task scheduler", .init = server::Hook([](server::PartContext& ctx) {
            scheduler::InitMain({.executor = &ctx.timers});
          })};
}

}  // namespace scheduler
