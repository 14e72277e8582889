#include "ttl/part.hpp"

#include "services/services.hpp"
#include "ttl/ttl.hpp"

namespace ttl {

server::Part StatePart() {
  return {.name = "expiring downloads",
          .state = [](services::Services& services) { services.Keep(InstallDefault()); }};
}

}  // namespace ttl
