// The app's constructor: each wing of the app that is set up through the
// app's slots (delegation, the tool sources, the external API) fills its
// own. A file of its own, so the app's core needs none of those wings.

#include <memory>

#include "apps/agents/agents.hpp"
#include "apps/agents/delegation.hpp"
#include "apps/agents/extapi.hpp"
#include "apps/agents/plugin_tools.hpp"
#include "apps/agents/tool_sources.hpp"

namespace agents {

AgentsApp::AgentsApp() : desktop_(std::make_shared<DesktopNotifier>()) {
  InstallDelegation(slots_);
  InstallToolSources(slots_);
  InstallExternalAPI(slots_);
}

}  // namespace agents
