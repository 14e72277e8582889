#include "enc/part.hpp"

#include "enc/enc.hpp"
#include "services/services.hpp"

namespace enc {

server::Part StatePart() {
  return {.name = "master secret",
          .state = [](services::Services& services) { services.Keep(InstallMaster()); }};
}

}  // namespace enc
