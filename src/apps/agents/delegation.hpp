#pragma once
// The app's delegation steps: cron schedules of tasks, put back at start,
// their routes, and their removal with deleted tasks; the subagent tool and the task tools.
//
//   agents::AgentsApp app;
//   agents::InstallDelegation(app.Slots());   // the app's constructor does this

namespace agents {

struct SetupSlots;

/// Fills the set-up's "recover schedules", "run tools" (the subagent
/// and task tools) and "schedule and trigger routes" slots.
void InstallDelegation(SetupSlots& slots);

}  // namespace agents
