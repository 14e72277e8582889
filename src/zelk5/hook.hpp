#pragma once
// The edition hook: what this edition adds once the built-in apps are
// registered. Its run-once migrations, the strategy system's tables and its
// socket event names; the default plugin repository of each signing-in user
// and the strategy app join it with the plugin manager and the strategy app.

#include "appcore/registry.hpp"
#include "global/error.hpp"

namespace zelk5 {

/// Runs the edition's migrations (start-up stops on their error), registers
/// the strategy's event names and then the strategy app. Start-up only; the
/// rotation command does not run it.
global::Error RegisterApps(apps::Registry& registry);

}  // namespace zelk5
