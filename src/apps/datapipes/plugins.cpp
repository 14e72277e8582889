#include "apps/datapipes/plugins.hpp"

#include "global/format.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/recipes.hpp"

namespace datapipes {

namespace ptypes = pluginmgr::types;

namespace {

global::Result<std::vector<pluginmgr::HostFunction>> IndicatorHostFunctions(const ptypes::RecipeContext&,
                                                                            const ptypes::PluginInfo& record) {
  return std::vector<pluginmgr::HostFunction>{pluginmgr::NewLoggingHostFunction(record.PluginID),
                                              pluginmgr::NewTimeHostFunction()};
}

std::string IndicatorCacheKey(const ptypes::RecipeContext& ctx, const ptypes::PluginInfo& record) {
  return global::Sprintf("indicator_%d_%s", record.ID, ctx.Purpose);
}

}  // namespace

global::Error RegisterGlobalDatapipeRecipes(const std::string& app_id) {
  if (auto err = pluginmgr::GlobalRecipes().RegisterRecipe(
          {.AppID = app_id,
           .Category = std::string(kIndicatorCategory),
           .Description = "Technical indicator processing plugins - managed by datapipes package",
           .HostFuncFactory = IndicatorHostFunctions,
           .CacheKeyTemplate = "indicator_%d_%s",
           .CacheKeyFunc = IndicatorCacheKey})) {
    return global::Errorf("failed to register Indicator recipe: %w", err);
  }
  return {};
}

global::Result<std::shared_ptr<pluginmgr::AppPluginManager>> InitPluginManager(const std::string& app_id,
                                                                                 conf::Config& cfg) {
  if (auto err = RegisterGlobalDatapipeRecipes(app_id)) {
    return global::Errorf("failed to register global datapipe recipes: %w", err);
  }
  auto self = std::make_shared<std::weak_ptr<pluginmgr::AppPluginManager>>();
  auto m = pluginmgr::NewAppPluginManager(
      app_id, cfg,
      {// The manifest's write paths, kept inside the plugin's own area unless
       // the plugin is listed in plugins.allowOutsidePaths.
       pluginmgr::WithPluginSpecificFsAccess(
           [self](const ptypes::PluginInfo& record) -> global::Result<std::optional<pluginmgr::FsAccessMap>> {
             auto mgr = self->lock();
             if (!mgr) return std::optional<pluginmgr::FsAccessMap>{};
             return mgr->ConfinedFsAccess(record);
           }),
       pluginmgr::WithPluginSpecs({{.Category = std::string(kIndicatorCategory),
                                    .Description = "Plugin nodes that provides a technical indicator.",
                                    .ExportedFunctions = pluginmgr::BaseExportedFunctions()},
                                   {.Category = std::string(kSourceCategory),
                                    .Description = "Plugin nodes for data ingress from a external source.",
                                    .ExportedFunctions = pluginmgr::BaseExportedFunctions()}})});
  *self = m;
  return m;
}

global::Result<std::shared_ptr<pluginmgr::instance::PluginCaller>> GetPluginInstance(
    const std::shared_ptr<pluginmgr::AppPluginManager>& m, const context::Context& c, const std::string& plugin_id) {
  if (!m) return global::Error::New("plugin manager not initialized");
  auto inst = m->GetPluginInstanceWithRecipe(c, plugin_id, ptypes::NewRecipeContext("execution"));
  if (!inst.ok()) return inst.error();
  return std::shared_ptr<pluginmgr::instance::PluginCaller>(std::move(*inst));
}

}  // namespace datapipes
