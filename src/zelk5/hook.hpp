#pragma once
// The edition hook: what this edition adds once the built-in apps are
// registered. Its run-once migrations, the strategy system's tables and its
// socket event names; the default plugin repository of each signing-in user
// and the strategy app join it with the plugin manager and the strategy app.

#include <functional>
#include <memory>

#include "appcore/app.hpp"
#include "global/error.hpp"

namespace zelk5 {

/// Runs the edition's migrations (start-up stops on their error), registers
/// the strategy's event names and then hands the strategy app to `offer`,
/// which registers it where the edition lists it, as it does the built-in
/// apps. Start-up only; the rotation command does not run it.
global::Error RegisterApps(const std::function<void(std::shared_ptr<apps::App>)>& offer);

/// Keeps the edition's apps' objects in the program's services, after the
/// built-in apps': the strategy manager, last of all, so it ends before
/// everything its strategies use (the database, the data sources, the
/// sockets).
void KeepAppState(services::Services& services);

}  // namespace zelk5
