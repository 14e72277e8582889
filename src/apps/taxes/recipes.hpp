#pragma once
// The taxes app's plugin recipes and host-function sets. Callers pass the
// user (and, for reports, the run and its warning collector) as recipe
// dependencies of exactly these types:
//
//   auto ctx = pluginmgr::types::NewRecipeContext("report_generation")
//                  .WithDependency(kDepUserID, std::uint64_t{uid})
//                  .WithDependency(kDepReportRunID, std::uint64_t{run_id})
//                  .WithDependency(kDepWarningCollector, std::make_shared<WarningCollector>());

#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "global/error.hpp"
#include "pluginmgr/types/plugin_info.hpp"
#include "pluginmgr/types/recipe.hpp"

namespace taxes {

/// Dependency names: std::uint64_t, std::uint64_t, std::shared_ptr<WarningCollector>.
inline constexpr std::string_view kDepUserID = "userID";
inline constexpr std::string_view kDepReportRunID = "reportRunID";
inline constexpr std::string_view kDepWarningCollector = "warningCollector";
inline constexpr std::string_view kDepJobID = "jobID";

/// Files the Import and then the Report recipe of `app_id` with the
/// plugin host; the factories write to `store`. Errors "failed to register
/// Import recipe: %w" and "failed to register Report recipe: %w".
global::Error RegisterGlobalTaxesRecipes(const std::string& app_id, db::DB store);

/// "import_<row>_<purpose>_user_<user>" and
/// "report_<row>_<purpose>_user_<user>_run_<run>" (a missing dependency is 0).
std::string ImportCacheKey(const pluginmgr::types::RecipeContext& ctx, const pluginmgr::types::PluginInfo& record);
std::string ReportCacheKey(const pluginmgr::types::RecipeContext& ctx, const pluginmgr::types::PluginInfo& record);

/// The host functions of an instance; a meta call gets the clock and the
/// placeholders below, in that order.
global::Result<std::vector<wasm::plugin::UserFunction>> ImportHostFunctions(
    const db::DB& store, const pluginmgr::types::RecipeContext& ctx, const pluginmgr::types::PluginInfo& record);
global::Result<std::vector<wasm::plugin::UserFunction>> ReportHostFunctions(
    const db::DB& store, const std::string& app_id, const pluginmgr::types::RecipeContext& ctx,
    const pluginmgr::types::PluginInfo& record);
const std::vector<std::string>& ImportMetaPlaceholders();
const std::vector<std::string>& ReportMetaPlaceholders();

/// The functions of a plugin the app's own manager starts without a recipe
/// (a test run): logging, clock, sleep, HTTP and placeholder submit
/// functions.
global::Result<std::vector<wasm::plugin::UserFunction>> AppHostFunctions(const pluginmgr::types::PluginInfo& record);

}  // namespace taxes
