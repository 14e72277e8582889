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

#include "context/context.hpp"
#include "global/error.hpp"

namespace scheduler {
class Scheduler;
}

namespace pluginmgr {

inline constexpr const char* kUpdateCheckTaskID = "plugin-update-check";
inline constexpr const char* kUpdateCardPrefix = "plugin-update:";
inline constexpr const char* kUpdateCheckIntervalKey = "plugins.updateCheckIntervalHours";

/// Registers the check's callback and creates its interval task (locking,
/// immediate) unless plugins.updateCheckIntervalHours is 0, which each run
/// reads again (0 skips the run). Failures are
/// logged as warnings.
void SetupPluginUpdateChecker(scheduler::Scheduler& s);

/// Re-attaches a handler to every stored update card and resets the cards
/// whose installation was interrupted.
void ReclaimUpdateJobs();

/// One check run. Fails only when the plugin records cannot be loaded:
/// "failed to load registry-installed plugins: %w".
global::Error CheckForPluginUpdates(const context::Context& ctx);

}  // namespace pluginmgr
