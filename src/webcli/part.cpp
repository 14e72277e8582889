#include "webcli/part.hpp"

#include "services/services.hpp"
#include "web/app.hpp"
#include "webcli/cmdonlineservices/cmdonlineservices.hpp"
#include "webcli/webcli.hpp"

namespace webcli {

server::Part ServerPart() {
  return {.name = "web command line",
          .state = [](services::Services& services) { services.Keep(webcli::cmdonlineservices::InstallState()); },
          .routes = server::Hook(&webcli::Start)};
}

}  // namespace webcli
