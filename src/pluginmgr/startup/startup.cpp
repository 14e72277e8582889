#include "pluginmgr/startup/startup.hpp"

#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "pluginmgr/logging/logging.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "pluginmgr/repo/repo.hpp"
#include "pluginmgr/repo/routes.hpp"
#include "pluginmgr/types/plugin_info.hpp"
#include "pluginmgr/update/update.hpp"
#include "scheduler/scheduler.hpp"

namespace pluginmgr {

void RegisterRoutes(web::RouteGroup& api, std::vector<edition::PluginRepoSeed> seeds) {
  if (auto h = db::MainDB()) db::EnsureTable<types::PluginInfo>(&h);
  logging::EnsureTable();

  auto& bus = events::Default();
  // Defining the settings again adds the user-specific ones for the new user.
  bus.Subscribe<events::UserRegistered>([](const events::UserRegistered&) { SetupGlobalSettings(); });
  SetupGlobalSettings();
  // The repository list and the trust store are per-user settings, which
  // the settings store keeps for users only (no global row to write), so
  // the default repositories are seeded for each user at sign-in.
  bus.Subscribe<events::UserSignedIn>(
      [seeds = std::move(seeds)](const events::UserSignedIn& ev) { SeedDefaultRepos(ev.UserID, seeds); });

  if (scheduler::Scheduler* s = scheduler::Main()) {
    logging::RegisterLogCleanup(*s);
    // The interval is read from the settings defined above; the cards are
    // reclaimed once the check's callback and task exist.
    SetupPluginUpdateChecker(*s);
  }
  ReclaimUpdateJobs();

  RegisterRepoRoutes(api);
  RegisterStatsRoute(api);
}

}  // namespace pluginmgr
