#include "conf/state_part.hpp"

#include "conf/config.hpp"
#include "services/services.hpp"

namespace conf {

server::Part StatePart() {
  return {.name = "settings state",
          .state = [](services::Services& services) { services.Keep(InstallState()); }};
}

}  // namespace conf
