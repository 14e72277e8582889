#include "sysinfo/part.hpp"

#include "cmd/flags.hpp"
#include "services/services.hpp"
#include "sysinfo/sysinfo.hpp"
#include "web/app.hpp"

namespace sysinfo {

server::Part ServerPart() {
  return {.name = "system statistics",
          .state = [](services::Services& services) { services.Keep(sysinfo::InstallState()); },
          .init = server::Hook(&sysinfo::SetCommandLine),
          .routes = server::Hook(&sysinfo::RegisterRoutes)};
}

}  // namespace sysinfo
