#include "online_services/routes/part.hpp"

#include "cmd/flags.hpp"
#include "concurrency/executor.hpp"
#include "online_services/client.hpp"
#include "online_services/routes/routes.hpp"
#include "web/app.hpp"

namespace online_services::routes {

server::Part ServerPart() {
  using server::None;
  using server::PartContext;
  return {.name = "online services",
          .init =
              [](PartContext& p) {
                online_services::SetCommandLineBaseURL(p.command_line.serve.online_services_override_base_url);
                online_services::routes::UseForWebCommandLine();
                return None();
              },
          .routes =
              [](PartContext& p) { return online_services::routes::RegisterRoutes(p.api, p.timers); }};
}

}  // namespace online_services::routes
