#pragma once
// Construction of every app the program contains, in one fixed order, and
// their registration with the registry as far as the edition lists them.

#include "appcore/registry.hpp"
#include "global/error.hpp"
#include "server/this_program.hpp"

namespace services {
class Services;
}  // namespace services

namespace server {

/// Keeps the app registry and then each app's own objects (its `KeepState`,
/// named beside its construction in app_list.cpp) in `services`, in the
/// apps' order and after the core packages' (FillCoreServices), so they end
/// before what they use.
void FillAppServices(services::Services& services);

/// Constructs every app the program contains, in the fixed order, and hands
/// each to `offer`, whatever the edition lists. Construction opens nothing:
/// an app that is not registered costs its object alone.
void ConstructApps(const RegisterAppFn& offer);

/// Constructs every app and registers those the edition lists (developer-
/// only apps only when the global setting "developerMode" is on, read once
/// here), then runs the program's further registrars with the same rule.
/// Runs once per process: at start-up on the live registry, or in the
/// rotation command on a maintenance registry.
void RegisterApps(apps::Registry& registry, const Program& program);

/// Runs the edition hook (its migrations and event names), which then offers
/// its strategy app by the same rule as the built-in apps: registered only
/// where the edition lists it. Start-up only, after RegisterApps; the
/// rotation command does not run it. The hook's error stops start-up.
global::Error RegisterEditionApps(apps::Registry& registry, const Program& program);

}  // namespace server
