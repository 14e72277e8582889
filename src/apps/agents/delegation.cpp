// The set-up steps through which tasks hand work on to later moments.

#include "apps/agents/delegation.hpp"

#include <memory>

#include "apps/agents/agents.hpp"
#include "apps/agents/schedules.hpp"
#include "apps/agents/browse_scope.hpp"
#include "apps/agents/subagent.hpp"
#include "apps/agents/tasktools.hpp"
#include "global/slot.hpp"
#include "scheduler/scheduler.hpp"

namespace agents {

namespace {

// What the slots of one app share; it lives as long as the app's slots.
struct Delegation {
  std::shared_ptr<Schedules> schedules;
};

scheduler::Scheduler* MainScheduler() {
  // Without an installed scheduler state (tests of the bare services)
  // nothing is scheduled.
  if (global::SlotOf<scheduler::State>().Installed() == nullptr) return nullptr;
  return scheduler::Main();
}

}  // namespace

void InstallDelegation(SetupSlots& slots) {
  auto shared = std::make_shared<Delegation>();
  slots.recover_schedules = [shared](AgentsApp& app, const SetupGroups&) -> global::Error {
    shared->schedules = std::make_shared<Schedules>(Schedules::Deps{
        .store = app.GetStore(), .scheduler = MainScheduler(), .runner = [&app] { return app.GetRunner(); }});
    shared->schedules->RecoverSchedules();
    std::weak_ptr<Schedules> weak = shared->schedules;
    app.SetSchedulePurge([weak](const std::vector<std::string>& sessions) {
      if (auto s = weak.lock()) s->PurgeSchedulesFor(context::Background(), sessions);
    });
    return {};
  };
  slots.run_tools = [](AgentsApp& app, const SetupGroups&) -> global::Error {
    if (app.GetRunner() == nullptr) return global::Error::New("no run engine");
    app.ToolRegistry().Register(std::make_shared<SubagentTool>(app.GetRunner()));
    // A requested directory passes the same scope rule as a root the user
    // adds by hand.
    for (auto& t : TaskTools(*app.GetStore(), app.GetRunner(), ValidateRootsScope)) app.ToolRegistry().Register(t);
    return {};
  };
  slots.schedule_trigger_routes = [shared](AgentsApp&, const SetupGroups& groups) -> global::Error {
    if (!shared->schedules || groups.api == nullptr) return {};
    return Schedules::Mount(*groups.api, shared->schedules);
  };
}

}  // namespace agents
