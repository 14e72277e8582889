// The planner's Import recipe and the host functions of its plugins. An
// import plugin gets nothing that reaches the planner's data: it answers
// events, and the host stores them.

#include "apps/planner/recipes.hpp"

#include <cstdint>

#include "global/format.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/recipes.hpp"
#include "pluginmgr/types/network.hpp"

namespace planner {

namespace ptypes = pluginmgr::types;

namespace {

using HostFunctions = std::vector<pluginmgr::HostFunction>;

// log_record, time_now and http_request for the record's plugin, its
// network targets compiled and their limits declared.
global::Result<HostFunctions> LiveFunctions(const ptypes::PluginInfo& record) {
  auto targets = ptypes::NewNetworkHostRuleSet(record.Resources.AllowedNetworkTargets);
  if (!targets.ok()) return global::Errorf("failed to create network host rule set: %w", targets.error());
  pluginmgr::DeclareManifestLimits(record.PluginID, record.Resources.AllowedNetworkTargets);
  return HostFunctions{pluginmgr::NewLoggingHostFunction(record.PluginID), pluginmgr::NewTimeHostFunction(),
                       pluginmgr::NewHttpHostFunctionFor(record.PluginID, std::move(*targets))};
}

}  // namespace

std::string ImportCacheKey(const ptypes::RecipeContext& ctx, const ptypes::PluginInfo& record) {
  return global::Sprintf("import_%d_%s_user_%d_calendar_%d", record.ID, ctx.Purpose,
                         ctx.GetDependencyAs<std::uint64_t>(std::string(kDepUserID)).first,
                         ctx.GetDependencyAs<std::uint64_t>(std::string(kDepCalendarID)).first);
}

global::Result<HostFunctions> ImportHostFunctions(const ptypes::RecipeContext& ctx, const ptypes::PluginInfo& record) {
  if (ctx.IsMetaCall) {
    return HostFunctions{pluginmgr::NewTimeHostFunction(), pluginmgr::NewDummyHostFunction("log_record"),
                         pluginmgr::NewDummyHostFunction("http_request"),
                         pluginmgr::NewDummyHostFunction("calendar_import")};
  }
  auto fns = LiveFunctions(record);
  if (!fns.ok()) return fns.error();
  fns->push_back(pluginmgr::NewDummyHostFunction("calendar_import"));
  return fns;
}

global::Result<HostFunctions> AppImportHostFunctions(const ptypes::PluginInfo& record) { return LiveFunctions(record); }

global::Error RegisterGlobalPlannerRecipes(const std::string& app_id) {
  if (auto err = pluginmgr::GlobalRecipes().RegisterRecipe(
          {.AppID = app_id,
           .Category = std::string(kImportCategory),
           .Description = "Event import plugins for calendars - managed by planner package",
           .HostFuncFactory = ImportHostFunctions,
           .CacheKeyTemplate = "import_%d_%s",
           .CacheKeyFunc = ImportCacheKey,
           .Dependencies = {std::string(kDepUserID), std::string(kDepCalendarID)}})) {
    return global::Errorf("failed to register Import recipe: %w", err);
  }
  return {};
}

}  // namespace planner
