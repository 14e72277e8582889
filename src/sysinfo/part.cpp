#include "sysinfo/part.hpp"

#include "cmd/flags.hpp"
#include "sysinfo/sysinfo.hpp"
#include "web/app.hpp"

namespace sysinfo {

server::Part ServerPart() {
  return {.name = "system statistics",
          .init = server::Hook(&sysinfo::SetCommandLine),
          .routes = server::Hook(&sysinfo::RegisterRoutes)};
}

}  // namespace sysinfo
