#include "online_services/routes/part.hpp"

#include "cmd/flags.hpp"
#include "concurrency/executor.hpp"
#include "online_services/client.hpp"
#include "online_services/routes/routes.hpp"
#include "web/app.hpp"

namespace online_services::routes {

server::Part ServerPart() {
  return {.name = "online services",
          .init = server::Hook([](const cmd::Context& command_line) {
            online_services::SetCommandLineBaseURL(command_line.serve.online_services_override_base_url);
            online_services::routes::UseForWebCommandLine();
          }),
          .routes = server::Hook(&online_services::routes::RegisterRoutes)};
}

}  // namespace online_services::routes
