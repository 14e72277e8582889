#pragma once
// The app's delegation steps: cron schedules of tasks, put back at start,
// their routes, and their removal with deleted tasks; messages parked until another task ends; the subagent
// tool and the task tools.
//
//   agents::AgentsApp app;
//   agents::InstallDelegation(app.Slots());   // the app's constructor does this

namespace agents {

struct SetupSlots;

/// Fills the set-up's "recover schedules", "sweep triggers" (and the
/// runner's evaluation at each turn's end and the message intake),
/// "run tools" (the subagent and task tools) and "schedule and trigger
/// routes" slots.
void InstallDelegation(SetupSlots& slots);

}  // namespace agents
