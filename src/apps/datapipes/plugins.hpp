#pragma once
// The data pipes' own plugin manager: the "Indicator" and "Source"
// categories, the "Indicator" recipe (a plugin logger bound to the plugin
// and the host clock, nothing else) and the loader the plugin nodes use.

#include <memory>
#include <string>

#include "conf/config.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "pluginmgr/instance/safe_plugin.hpp"
#include "pluginmgr/manager/manager.hpp"

namespace datapipes {

inline constexpr std::string_view kIndicatorCategory = "Indicator";
inline constexpr std::string_view kSourceCategory = "Source";

/// "failed to register Indicator recipe: %w" when the recipe registry
/// refuses (a second registration for the same app).
global::Error RegisterGlobalDatapipeRecipes(const std::string& app_id);

/// Registers the recipe and makes the app's plugin manager: write paths
/// confined to each plugin's own area, the two categories.
/// "failed to register global datapipe recipes: %w".
global::Result<std::shared_ptr<pluginmgr::AppPluginManager>> InitPluginManager(const std::string& app_id,
                                                                                 conf::Config& cfg);

/// An "execution" instance of the installed plugin from `m` (null:
/// "plugin manager not initialized"). The caller closes it.
global::Result<std::shared_ptr<pluginmgr::instance::PluginCaller>> GetPluginInstance(
    const std::shared_ptr<pluginmgr::AppPluginManager>& m, const context::Context& c, const std::string& plugin_id);

}  // namespace datapipes
