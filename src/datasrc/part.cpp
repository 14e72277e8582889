#include "datasrc/part.hpp"

#include "acpruntime/runtime.hpp"
#include "agentcore/cli.hpp"
#include "aichat/registry.hpp"
#include "datasrc/builtin/acp/acp.hpp"
#include "datasrc/builtin/ai/setup.hpp"
#include "datasrc/builtin/ai/sources.hpp"
#include "datasrc/commands/commands.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/manager.hpp"
#include "datasrc/plugin/plugin.hpp"
#include "enc/enc.hpp"
#include "global/format.hpp"
#include "services/services.hpp"
#include "web/app.hpp"

namespace datasrc {

server::Part ConnectionsPart() {
  return {.name = "data-source connections",
          // Third of the rotation steps, after the settings and the API keys.
          .rotate_label = "datasrc connections",
          .rotate = datasrc::RotateEncryption};
}

server::Part ServerPart() {
  return {.name = "data sources",
          .state =
              [](services::Services& services) {
                // The agent CLIs and runtimes its built-in AI and coding-agent
                // sources run on, before those sources' own objects.
                services.Keep(agentcore::InstallCLIRegistry());
                services.Keep(acpruntime::InstallState());
                services.Keep(datasrc::builtin::acp::InstallState());
                services.Keep(datasrc::builtin::ai::InstallCliState());
                services.Keep(datasrc::InstallState());
                services.Keep(datasrc::commands::InstallState());
                services.Keep(datasrc::plugin::InstallState());
              },
          .init = server::Hook([] {
            // The AI package's own scope and tools, before anything serves.
            aichat::RegisterBuiltins();
            // The AI providers, tables, catalogue sync and command routes
            // go into the manager's slots before its routes and Init.
            datasrc::builtin::ai::Install();
            // The coding-agent service after the AI services, its runtime
            // and the check on who may save its connections.
            datasrc::builtin::acp::Install();
            // The plugin recipes, the data sources' plugin manager and
            // its factory fill the plugin-system slots.
            datasrc::plugin::Install();
          }),
          .routes = server::Hook([](web::RouteGroup& api, concurrency::Executor& timers) -> global::Error {
            // The routes first: each handler checks at request time that
            // the manager exists.
            if (auto err = datasrc::RegisterRoutes(api); err) return err;
            if (auto err = datasrc::Init(&timers); err) {
              return global::Errorf("failed to initialize data sources: %v", err);
            }
            if (auto err = datasrc::InitPluginSystem(); err) {
              return global::Errorf("failed to initialize data source plugin system: %v", err);
            }
            return {};
          })};
}

}  // namespace datasrc
