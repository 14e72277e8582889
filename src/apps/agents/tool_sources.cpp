// The set-up steps of the tool sources. The plugin manager exists only
// where the program has a main database; without it the two plugin steps
// after it do nothing.

#include "apps/agents/tool_sources.hpp"

#include "apps/agents/internal/log.hpp"
#include "apps/agents/plugin_tools.hpp"
#include "apps/agents/settings.hpp"
#include "conf/config.hpp"
#include "db/store.hpp"
#include "pluginmgr/manager/manager.hpp"

namespace agents {

using internal::Log;

namespace {

struct ToolSourcesState {
  std::shared_ptr<pluginmgr::AppPluginManager> plugins;
};

// Instances of the app's plugins through its manager, with the call limit.
PluginInstanceSource SourceOf(const std::shared_ptr<pluginmgr::AppPluginManager>& m) {
  std::weak_ptr<pluginmgr::AppPluginManager> weak = m;
  return [weak](const context::Context& c, const std::string& plugin_id, const pluginmgr::types::RecipeContext& rctx,
                std::chrono::milliseconds timeout)
             -> global::Result<std::unique_ptr<pluginmgr::instance::PluginInstance>> {
    auto mgr = weak.lock();
    if (!mgr) return global::Error::New("the agents plugin manager has ended");
    return mgr->GetPluginInstanceWrappedWithRecipe(
        c, plugin_id, rctx, {pluginmgr::instance::WithCallTimeout(std::chrono::duration_cast<clk::Duration>(timeout))});
  };
}

}  // namespace

void InstallToolSources(SetupSlots& slots) {
  auto shared = std::make_shared<ToolSourcesState>();
  slots.plugin_manager = [shared](AgentsApp&, const SetupGroups& groups) -> global::Error {
    if (!db::MainDB()) return {};
    pluginmgr::SetupGlobalSettings();
    auto self = std::make_shared<std::weak_ptr<pluginmgr::AppPluginManager>>();
    shared->plugins = pluginmgr::NewAppPluginManager(
        std::string(kAppID), conf::Instance(kAppID),
        {// Write paths stay inside the plugin's own area unless the plugin is
         // listed in plugins.allowOutsidePaths.
         pluginmgr::WithPluginSpecificFsAccess(
             [self](const pluginmgr::types::PluginInfo& record)
                 -> global::Result<std::optional<pluginmgr::FsAccessMap>> {
               auto m = self->lock();
               if (!m) return std::optional<pluginmgr::FsAccessMap>{};
               return m->ConfinedFsAccess(record);
             }),
         pluginmgr::WithPluginSpecs({{.Category = std::string(kAgentToolCategory),
                                      .Description = "A tool that agent runs can call.",
                                      .ExportedFunctions = pluginmgr::BaseExportedFunctions()}})});
    *self = shared->plugins;
    if (groups.api != nullptr) shared->plugins->RegisterRoutes(*groups.api);
    return {};
  };
  slots.plugin_recipe = [shared](AgentsApp& app, const SetupGroups&) -> global::Error {
    if (!shared->plugins || app.GetStore() == nullptr) return {};
    return RegisterAgentToolRecipe(std::string(kAppID), {.store = app.GetStore()->DB(),
                                                         .main = db::MainDB(),
                                                         .notifier = app.DesktopNotifications()});
  };
  slots.plugin_tools = [shared](AgentsApp& app, const SetupGroups&) -> global::Error {
    if (!shared->plugins) return {};
    auto tools = LoadAgentToolPlugins(context::Background(), db::MainDB(), SourceOf(shared->plugins), app.Tools());
    if (!tools.ok()) return tools.error();
    for (auto& t : *tools) app.ToolRegistry().Register(t);
    if (!tools->empty()) Log().Infof("agent-tool plugins: %d tools", tools->size());
    return {};
  };
}

}  // namespace agents
