#pragma once
// A test app that hosts plugins: one category "probe" with the five base
// exports and a recipe giving its plugins http_request (to their declared
// targets), log_record and time_now, the per-app plugin routes under
// /api/plugintest/plugins/, and the plugin statistics route mounted there
// too (POST /api/plugintest/plugins/stats, allow-all roles only). POST
// /api/plugintest/plugins/run {"pluginId", "command"} (allow-all roles
// only) runs one command of an installed plugin as an app would: an
// instance through the recipe, the command, the shutdown. Plugin write
// paths are confined to each plugin's own area.

#include <memory>

#include "appcore/app.hpp"
#include "testedition/test_app.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "server/this_program.hpp"

namespace testedition {

class PluginsApp : public TestApp {
 public:
  std::string ID() const override { return "plugins_app"; }
  std::string ApiPrefix() const override { return "plugintest"; }
  std::string Description() const override { return "Hosts test plugins."; }
  std::string Icon() const override { return "plug"; }
  std::string Name() const override { return "Plugins"; }
  global::Error Setup(apps::SetupContext& s) override;

  std::shared_ptr<pluginmgr::AppPluginManager> Manager() const { return manager_; }

 private:
  std::shared_ptr<pluginmgr::AppPluginManager> manager_;
};

/// The host functions of the app's "probe" plugins; with a dump buffer,
/// http_request writes a dump of every exchange into it.
global::Result<std::vector<pluginmgr::HostFunction>> ProbeHostFunctions(const pluginmgr::types::PluginInfo& record,
                                                                        pluginmgr::DumpBuffer dump);

/// `p` with the plugins app listed in its edition and registered.
server::Program WithPluginsApp(server::Program p);

}  // namespace testedition
