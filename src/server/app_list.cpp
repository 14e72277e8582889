// The apps the program contains, in their fixed order: how each is made and
// what it keeps in the program's services.
#include <memory>

#include "appcore/registry.hpp"
#include "apps/agents/agents.hpp"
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
#include "apps/telegram_bot/telegram_bot.hpp"
#include "apps/vault/vault.hpp"
#include "apps/welcome/welcome.hpp"
#include "apps/whiteboard/whiteboard.hpp"
#include "server/apps.hpp"
#include "services/services.hpp"
#include "zelk5/hook.hpp"

namespace server {

namespace {

// One app: its construction and, when it has process-wide objects, the
// function that keeps them.
struct AppLine {
  std::shared_ptr<apps::App> (*make)();
  void (*state)(services::Services&) = nullptr;
};

template <class A>
std::shared_ptr<apps::App> Make() {
  return std::make_shared<A>();
}

// The order is fixed; each app takes its place in it as it joins the
// program: agents, chat, charts, dashboard, data pipes, welcome, example,
// journal, market proxy, notes, planner, plugin repository, taxes, vault,
// whiteboard, Telegram bot, then the scheduler's app. The apps' objects are
// kept in the same order, so the later apps' end first; the agents app's
// confirmation notifiers come before the Telegram bot, whose bridge
// registers there.
const AppLine kApps[] = {
    {&Make<agents::AgentsApp>, &agents::AgentsApp::KeepState},
    {&Make<chat::ChatApp>},
    {&Make<charts::ChartsApp>},
    {&Make<dashboard::DashboardApp>, &dashboard::DashboardApp::KeepState},
    {&Make<datapipes::DataPipesApp>, &datapipes::DataPipesApp::KeepState},
    {&Make<welcome::WelcomeApp>},
    {&Make<example_app::ExampleApp>},
    {&Make<journal::JournalApp>},
    {&Make<market_proxy::MarketProxy>},
    {&Make<notes::NotesApp>},
    {&Make<planner::PlannerApp>},
    {&Make<plugin_repo::PluginRepoApp>},
    {&Make<taxes::TaxesApp>, &taxes::TaxesApp::KeepState},
    {&Make<vault::VaultApp>},
    {&Make<whiteboard::WhiteboardApp>, &whiteboard::WhiteboardApp::KeepState},
    {&Make<telegram_bot::TelegramBotApp>, &telegram_bot::TelegramBotApp::KeepState},
    {&Make<schedulerui::SchedulerUIApp>},
};

}  // namespace

void ConstructApps(const RegisterAppFn& offer) {
  for (const AppLine& line : kApps) offer(line.make());
}

void FillAppServices(services::Services& services) {
  // The registry holds the apps themselves: kept before their objects and
  // after the core packages', the apps outlive their own objects and end
  // before the core packages' objects.
  services.Keep(apps::InstallState());
  for (const AppLine& line : kApps) {
    if (line.state) line.state(services);
  }
  // The edition's apps after the built-in ones.
  zelk5::KeepAppState(services);
}

}  // namespace server
