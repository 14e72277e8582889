#pragma once
// The planner's import plugins: the recipe through which the plugin host
// starts them for one user's calendar, and their host functions. Callers
// pass the job's user and calendar as recipe dependencies of exactly this
// type:
//
//   auto ctx = pluginmgr::types::NewRecipeContext("import_job")
//                  .WithDependency(std::string(kDepUserID), std::uint64_t{uid})
//                  .WithDependency(std::string(kDepCalendarID), std::uint64_t{calendar_id});

#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"
#include "pluginmgr/types/plugin_info.hpp"
#include "pluginmgr/types/recipe.hpp"

namespace planner {

inline constexpr std::string_view kImportCategory = "Import";
/// Dependency names: both std::uint64_t.
inline constexpr std::string_view kDepUserID = "userID";
inline constexpr std::string_view kDepCalendarID = "calendarID";

/// "import_<row>_<purpose>_user_<user>_calendar_<calendar>" (a missing
/// dependency, or one of another type, is 0).
std::string ImportCacheKey(const pluginmgr::types::RecipeContext& ctx, const pluginmgr::types::PluginInfo& record);

/// The functions of an instance started through the recipe: log_record,
/// time_now, http_request (the manifest's targets, their limits declared)
/// and calendar_import, which answers its argument. A meta call gets the
/// clock and placeholders for the other three.
global::Result<std::vector<wasm::plugin::UserFunction>> ImportHostFunctions(
    const pluginmgr::types::RecipeContext& ctx, const pluginmgr::types::PluginInfo& record);

/// The functions of a plugin the planner's own manager starts without the
/// recipe (a test run): log_record, time_now and http_request.
global::Result<std::vector<wasm::plugin::UserFunction>> AppImportHostFunctions(
    const pluginmgr::types::PluginInfo& record);

/// Files the Import recipe of `app_id` with the plugin host. Error "failed
/// to register Import recipe: %w".
global::Error RegisterGlobalPlannerRecipes(const std::string& app_id);

}  // namespace planner
