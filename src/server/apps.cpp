#include "server/apps.hpp"

#include <functional>
#include <memory>

#include "apps/agents/agents.hpp"
#include "apps/agents/chat_bridge.hpp"
#include "apps/telegram_bot/core/core.hpp"
#include "conf/config.hpp"
#include "program/keys.hpp"
#include "zelk5/hook.hpp"

namespace server {

namespace {

// Offers an app to `registry` by the edition's rule: registered only when
// the edition lists it (developer-only apps only in developer mode, read
// once per offer made here), readied by the program's preparers first on a
// live registry. `seen` hears of each app registered.
RegisterAppFn EditionOffer(apps::Registry& registry, const Program& program,
                           std::function<void(const std::shared_ptr<apps::App>&)> seen = {}) {
  edition::Edition ed = program.edition ? *program.edition : edition::Current();
  const bool developer_mode = conf::Instance(conf::kCoreAppID).Get(0, kDeveloperMode);
  return [&registry, &program, ed = std::move(ed), developer_mode,
          seen = std::move(seen)](std::shared_ptr<apps::App> app) {
    if (!edition::ShouldRegister(ed, app->ID(), developer_mode)) return;
    if (seen) seen(app);
    if (!registry.Maintenance()) {
      for (const AppPreparer& prepare : program.app_preparers) {
        if (prepare) prepare(*app);
      }
    }
    registry.Register(std::move(app));
  };
}

}  // namespace

void RegisterApps(apps::Registry& registry, const Program& program) {
  std::shared_ptr<agents::AgentsApp> agents_app;
  const RegisterAppFn register_app = EditionOffer(registry, program, [&](const std::shared_ptr<apps::App>& app) {
    if (auto a = std::dynamic_pointer_cast<agents::AgentsApp>(app)) agents_app = a;
  });
  ConstructApps(register_app);
  for (const AppRegistrar& registrar : program.app_registrars) registrar(register_app);
  // The bot's agent mode runs on the agents app only where the edition
  // registered it; the bridge answers only once that app's set-up ran.
  if (global::SlotOf<telegram_bot::core::State>().Installed() != nullptr)
    telegram_bot::core::SetAgentsBridge(agents_app ? agents::ChatBridgeOf(agents_app) : nullptr);
}

global::Error RegisterEditionApps(apps::Registry& registry, const Program& program) {
  return zelk5::RegisterApps(EditionOffer(registry, program));
}

}  // namespace server
