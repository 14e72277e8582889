#pragma once
// The tool sources of the agents app's set-up: the tables of the script
// tools and skills, the skill routes and the "skill" artifact hook, the
// app's script manager with its routes and the script tools,
// the app's plugin manager, the "agent_tool" recipe and the tools of the
// installed agent-tool plugins, each filled into its set-up slot.
//
//   agents::InstallToolSources(app.Slots());

#include <memory>

#include "apps/agents/agents.hpp"

namespace pluginmgr {
class AppPluginManager;
}

namespace agents {

/// Fills the slots "table groups" (after what it held), "tool source
/// routes", "skill artifacts", "user scripts",
/// "user-script tools", "plugin manager", "agent-tool plugin recipe" and
/// "agent-tool plugins".
void InstallToolSources(SetupSlots& slots);

}  // namespace agents
