#include "server/apps.hpp"

#include <functional>
#include <memory>

#include "apps/agents/agents.hpp"
#include "apps/agents/chat_bridge.hpp"
#include "apps/charts/charts.hpp"
#include "apps/chat/chat.hpp"
#include "apps/dashboard/dashboard.hpp"
#include "apps/datapipes/app.hpp"
#include "apps/example_app/example_app.hpp"
#include "apps/journal/journal.hpp"
#include "apps/market_proxy/app.hpp"
#include "apps/notes/notes.hpp"
#include "apps/planner/planner.hpp"
#include "apps/plugin_repo/plugin_repo.hpp"
#include "apps/schedulerui/schedulerui.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/telegram_bot/core/core.hpp"
#include "apps/telegram_bot/telegram_bot.hpp"
#include "apps/vault/vault.hpp"
#include "apps/welcome/welcome.hpp"
#include "apps/whiteboard/whiteboard.hpp"
#include "conf/config.hpp"
#include "program/keys.hpp"
#include "zelk5/hook.hpp"

namespace server {

void ConstructApps(const RegisterAppFn& offer) {
  // The order is fixed; each app takes its place in it as it joins the
  // program: agents, chat, charts, dashboard, data pipes, welcome, example,
  // journal, market proxy, notes, planner, plugin repository, taxes, vault,
  // whiteboard, Telegram bot, then the Telegram bot's agents bridge (the
  // agents app, once registered), then the scheduler's app.
  offer(std::make_shared<agents::AgentsApp>());
  offer(std::make_shared<chat::ChatApp>());
  offer(std::make_shared<charts::ChartsApp>());
  offer(std::make_shared<dashboard::DashboardApp>());
  offer(std::make_shared<datapipes::DataPipesApp>());
  offer(std::make_shared<welcome::WelcomeApp>());
  offer(std::make_shared<example_app::ExampleApp>());
  offer(std::make_shared<journal::JournalApp>());
  offer(std::make_shared<market_proxy::MarketProxy>());
  offer(std::make_shared<notes::NotesApp>());
  offer(std::make_shared<planner::PlannerApp>());
  offer(std::make_shared<plugin_repo::PluginRepoApp>());
  offer(std::make_shared<taxes::TaxesApp>());
  offer(std::make_shared<vault::VaultApp>());
  offer(std::make_shared<whiteboard::WhiteboardApp>());
  offer(std::make_shared<telegram_bot::TelegramBotApp>());
  offer(std::make_shared<schedulerui::SchedulerUIApp>());
}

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
