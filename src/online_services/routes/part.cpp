#include "online_services/routes/part.hpp"

#include "cmd/flags.hpp"
#include "concurrency/executor.hpp"
#include "conf/rows.hpp"
#include "edition/edition.hpp"
#include "online_services/client.hpp"
#include "online_services/keys.hpp"
#include "online_services/routes/routes.hpp"
#include "program/keys.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace online_services::routes {

void DeclareSettings(conf::Rows& rows) {
  using conf::Rows;
  const std::string product = rows.Edition().Branding.ProductName;
  // After the developer mode, which the core declares.
  rows.In(conf::Section::kDeveloper);
  rows.Add(kOverrideEnabledKey, "GA", "Enable Override Base URL for " + product + " Online Services", 0, 2)
      .Dependencies = {Rows::On(server::kDeveloperMode.name)};
  {
    auto& s = rows.Add(kOverrideURLKey, "GA", "Override Base URL for " + product + " Online Services", 0, 3);
    s.Description = "Override the base URL for the " + product + " online services. Leave empty to use production setting.";
    s.Dependencies = {Rows::On(server::kDeveloperMode.name), Rows::On(kOverrideEnabledKey.name)};
  }

  rows.In(conf::Section::kOnlineServices);
  rows.AddComputed(kBaseURLKey, rows.Edition().OnlineServicesBaseURL, "GAH", "Base URL").Description =
      "The base URL for the " + product + " online services.";
  rows.Add(kUUIDKey, "UAH", "UUID").Description = "The UUID of your " + product + " online account.";
  rows.Add(kTokenKey, "UAHCE", "Token", Rows::kSealedSince).Description =
      "The token of your " + product + " online account.";
  rows.Add(kTokenRefreshInterval, "GAHC", "Token Refresh Interval").Description =
      "The interval in minutes to refresh the token for " + product + " online services.";
  rows.Add(kTokenRefreshIntervalJitter, "GAHC", "Token Refresh Interval Jitter");
  rows.Add(kWaitingKey, "UH", "Waiting For Verification").DefaultValue = nullptr;
  rows.Add(kInstallationIDKey, "GH", "Installation ID");
}

server::Part StatePart() {
  return {.name = "online services state",
          .state = [](services::Services& services) { services.Keep(online_services::routes::InstallState()); }};
}

server::Part ServerPart() {
  return {.name = "online services",
          .state = [](services::Services& services) { services.Keep(online_services::InstallState()); },
          .settings = &DeclareSettings,
          .init = server::Hook([](const cmd::Context& command_line) {
            online_services::SetCommandLineBaseURL(command_line.serve.online_services_override_base_url);
            online_services::routes::UseForWebCommandLine();
          }),
          .routes = server::Hook(&online_services::routes::RegisterRoutes)};
}

}  // namespace online_services::routes
