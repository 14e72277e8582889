#include "sysinfo/part.hpp"

#include "cmd/flags.hpp"
#include "sysinfo/sysinfo.hpp"
#include "web/app.hpp"

namespace sysinfo {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "system statistics",
          .init =
              [](PartContext& p) {
                sysinfo::SetCommandLine(p.command_line);
                return None();
              },
          .routes =
              [](PartContext& p) {
                return sysinfo::RegisterRoutes(p.api);
              }};
}

}  // namespace sysinfo
