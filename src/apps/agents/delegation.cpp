// The set-up steps through which tasks hand work on to later moments.

#include "apps/agents/delegation.hpp"

#include <memory>

#include "apps/agents/agents.hpp"
#include "apps/agents/schedules.hpp"
#include "apps/agents/browse_scope.hpp"
#include "apps/agents/subagent.hpp"
#include "apps/agents/tasktools.hpp"
#include "apps/agents/triggers.hpp"
#include "global/slot.hpp"
#include "scheduler/scheduler.hpp"

namespace agents {

namespace {

// What the slots of one app share; it lives as long as the app's slots.
struct Delegation {
  std::shared_ptr<Schedules> schedules;
  std::shared_ptr<Triggers> triggers;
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
    app.SetSchedules(shared->schedules);
    std::weak_ptr<Schedules> weak = shared->schedules;
    app.SetSchedulePurge([weak](const std::vector<std::string>& sessions) {
      if (auto s = weak.lock()) s->PurgeSchedulesFor(context::Background(), sessions);
    });
    return {};
  };
  slots.sweep_triggers = [shared](AgentsApp& app, const SetupGroups&) -> global::Error {
    Runner* runner = app.GetRunner();
    if (runner == nullptr) return global::Error::New("no run engine");
    shared->triggers = std::make_shared<Triggers>(
        Triggers::Deps{.store = app.GetStore(), .runner = [&app] { return app.GetRunner(); }});
    std::weak_ptr<Triggers> weak = shared->triggers;
    runner->EvaluateTriggers = [weak](const std::string& session, std::string_view status) {
      if (auto t = weak.lock()) t->EvaluateTriggers(session, status);
    };
    app.SetUserTurn([weak](const context::Context& c, std::uint64_t user, const std::string& session,
                           const std::string& text, const SendOptions& o) -> std::pair<UserTurnResult, global::Error> {
      auto t = weak.lock();
      if (!t) return {{}, global::Error::New("agents app has ended")};
      return t->HandleUserTurn(c, user, session, text, o);
    });
    shared->triggers->SweepTriggers();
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
    if (groups.api == nullptr) return {};
    if (shared->schedules)
      if (auto err = Schedules::Mount(*groups.api, shared->schedules)) return err;
    if (shared->triggers) return Triggers::Mount(*groups.api, shared->triggers);
    return {};
  };
}

}  // namespace agents
