#pragma once
// The plugin update check and its update cards.
//
// A scheduled task ("plugin-update-check") fetches the index of every
// repository that registry-installed plugins came from (four at once),
// applies the repository trust policy, blocks or unblocks plugins whose
// installed release was signed by an author key the index revokes, and
// offers each newer release whose ticket verifies as a persistent
// background-job card "plugin-update:<plugin ID>" with the buttons Install
// Update, Skip This Update and Dismiss. Installing runs inside the click:
// download with progress and a Cancel Install button, preparation,
// installation. At start the cards stored by an earlier run get their
// handlers back, and cards whose installation was interrupted are reset.

#include <string>

#include "clk/clock.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "pluginmgr/keys.hpp"

namespace scheduler {
class Scheduler;
}

namespace pluginmgr {

inline constexpr const char* kUpdateCheckTaskID = "plugin-update-check";
inline constexpr const char* kUpdateCardPrefix = "plugin-update:";

/// How SetupPluginUpdateChecker waits between tries to create its task.
struct UpdateCheckerOptions {
  const clk::Clock* clock = nullptr;  // default: clk::Default()
};

/// Registers the check's callback and creates its interval task (locking,
/// immediate) unless plugins.updateCheckIntervalHours is 0, which each run
/// reads again (0 skips the run); a failed create is tried again
/// (scheduler::CreateTaskRetrying) on `o.clock`. A task kept from an earlier
/// run keeps its interval and runs now. Failures are logged as warnings.
void SetupPluginUpdateChecker(scheduler::Scheduler& s, const UpdateCheckerOptions& o = {});

/// Re-attaches a handler to every stored update card and resets the cards
/// whose installation was interrupted.
void ReclaimUpdateJobs();

/// One check run. Fails only when the plugin records cannot be loaded:
/// "failed to load registry-installed plugins: %w".
global::Error CheckForPluginUpdates(const context::Context& ctx);

}  // namespace pluginmgr
