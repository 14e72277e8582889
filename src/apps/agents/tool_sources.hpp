#pragma once
// The tool sources of the agents app's set-up: the app's plugin manager,
// the "agent_tool" recipe and the tools of the installed agent-tool
// plugins, each filled into its set-up slot.
//
//   agents::InstallToolSources(app.Slots());

#include <memory>

#include "apps/agents/agents.hpp"

namespace pluginmgr {
class AppPluginManager;
}

namespace agents {

/// Fills the slots "plugin manager", "agent-tool plugin recipe" and
/// "agent-tool plugins".
void InstallToolSources(SetupSlots& slots);

}  // namespace agents
