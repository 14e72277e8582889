#include "scheduler/part.hpp"

#include "scheduler/scheduler.hpp"

namespace scheduler {

server::Part ServerPart() {
  return {.name = "task scheduler", .init = server::Hook([] { scheduler::InitMain(); })};
}

}  // namespace scheduler
