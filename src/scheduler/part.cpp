#include "scheduler/part.hpp"

#include "scheduler/scheduler.hpp"

namespace scheduler {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "task scheduler",
          .init =
              [](PartContext&) {
                scheduler::InitMain();
                return None();
              }};
}

}  // namespace scheduler
