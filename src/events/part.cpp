#include "events/part.hpp"

#include "events/bus.hpp"
#include "services/services.hpp"

namespace events {

server::Part StatePart() {
  return {.name = "event bus", .state = [](services::Services& services) {
            Bus& bus = services.Keep(InstallBus());
            // The subscribers the bus runs in the background still use the
            // objects kept before and after it.
            services.BeforeEnd([&bus] { bus.WaitBackground(); });
          }};
}

}  // namespace events
