// The taxes app's two plugin recipes: Import plugins get the submit
// functions bound to the importing user, Report plugins the record, report,
// key-value and FIFO functions bound to the user and the run, with a FIFO
// manager of their own. A meta call (configuration fields, exports) gets
// placeholders for every function that needs a user or a run.

#include "apps/taxes/recipes.hpp"

#include <cstdint>
#include <memory>

#include "apps/taxes/hostfuncs.hpp"
#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/plugin/fifo_hostfuncs.hpp"
#include "global/format.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/recipes.hpp"

namespace taxes {

namespace ptypes = pluginmgr::types;
using pluginmgr::NewDummyHostFunction;

namespace {

using HostFunctions = std::vector<pluginmgr::HostFunction>;

// The manifest's network targets as a rule set, their limits declared.
global::Result<ptypes::NetworkTargetRuleSet> NetworkRules(const ptypes::PluginInfo& record) {
  auto targets = ptypes::NewNetworkHostRuleSet(record.Resources.AllowedNetworkTargets);
  if (!targets.ok()) return global::Errorf("failed to create network host rule set: %w", targets.error());
  pluginmgr::DeclareManifestLimits(record.PluginID, record.Resources.AllowedNetworkTargets);
  return std::move(*targets);
}

void AppendBgJobs(HostFunctions& fns, const std::string& plugin_id) {
  fns.push_back(pluginmgr::NewBgJobCreateHostFunction(plugin_id));
  fns.push_back(pluginmgr::NewBgJobUpdateHostFunction(plugin_id));
  fns.push_back(pluginmgr::NewBgJobCompleteHostFunction(plugin_id));
  fns.push_back(pluginmgr::NewBgJobFailHostFunction(plugin_id));
}

// The real clock and placeholders named `names`.
HostFunctions MetaFunctions(const std::vector<std::string>& names) {
  HostFunctions fns{pluginmgr::NewTimeHostFunction()};
  for (const auto& n : names) fns.push_back(NewDummyHostFunction(n));
  return fns;
}

}  // namespace

const std::vector<std::string>& ImportMetaPlaceholders() {
  static const std::vector<std::string> kNames = {"sleep_ms",        "log_record",   "http_request",
                                                  "submit_trade",    "submit_transfer", "bgjob_create",
                                                  "bgjob_update",    "bgjob_complete",  "bgjob_fail"};
  return kNames;
}

const std::vector<std::string>& ReportMetaPlaceholders() {
  static const std::vector<std::string> kNames = {
      "sleep_ms",         "log_record",       "http_request",   "get_records",
      "get_settings",     "submit_report_entry", "submit_report_summary", "submit_report_monthly_summaries",
      "report_progress",  "kv_put",           "kv_get",         "kv_delete",
      "kv_list",          "fifo_reset",       "fifo_add_lot",   "fifo_dispose",
      "fifo_move_lots",   "fifo_get_balance", "fifo_save_state", "fifo_restore_state",
      "bgjob_create",     "bgjob_update",     "bgjob_complete", "bgjob_fail"};
  return kNames;
}

std::string ImportCacheKey(const ptypes::RecipeContext& ctx, const ptypes::PluginInfo& record) {
  return global::Sprintf("import_%d_%s_user_%d", record.ID, ctx.Purpose,
                         ctx.GetDependencyAs<std::uint64_t>(std::string(kDepUserID)).first);
}

std::string ReportCacheKey(const ptypes::RecipeContext& ctx, const ptypes::PluginInfo& record) {
  return global::Sprintf("report_%d_%s_user_%d_run_%d", record.ID, ctx.Purpose,
                         ctx.GetDependencyAs<std::uint64_t>(std::string(kDepUserID)).first,
                         ctx.GetDependencyAs<std::uint64_t>(std::string(kDepReportRunID)).first);
}

global::Result<HostFunctions> ImportHostFunctions(const db::DB& store, const ptypes::RecipeContext& ctx,
                                                  const ptypes::PluginInfo& record) {
  if (ctx.IsMetaCall) return MetaFunctions(ImportMetaPlaceholders());
  auto [uid, has_uid] = ctx.GetDependencyAs<std::uint64_t>(std::string(kDepUserID));
  if (!has_uid) return global::Error::New("userID dependency is required for import plugins");
  auto targets = NetworkRules(record);
  if (!targets.ok()) return targets.error();
  HostFunctions fns{pluginmgr::NewLoggingHostFunction(record.PluginID), pluginmgr::NewTimeHostFunction(),
                    pluginmgr::NewSleepHostFunction(), pluginmgr::NewHttpHostFunctionFor(record.PluginID, *targets),
                    NewSubmitTradeHostFunction(store, uid, record.PluginID),
                    NewSubmitTransferHostFunction(store, uid, record.PluginID)};
  AppendBgJobs(fns, record.PluginID);
  return fns;
}

global::Result<HostFunctions> ReportHostFunctions(const db::DB& store, const std::string& app_id,
                                                  const ptypes::RecipeContext& ctx,
                                                  const ptypes::PluginInfo& record) {
  if (ctx.IsMetaCall) return MetaFunctions(ReportMetaPlaceholders());
  auto [uid, has_uid] = ctx.GetDependencyAs<std::uint64_t>(std::string(kDepUserID));
  if (!has_uid) return global::Error::New("userID dependency is required for report plugins");
  auto [run, has_run] = ctx.GetDependencyAs<std::uint64_t>(std::string(kDepReportRunID));
  if (!has_run) return global::Error::New("reportRunID dependency is required for report plugins");
  auto targets = NetworkRules(record);
  if (!targets.ok()) return targets.error();
  auto books = std::make_shared<fifo::FIFOManager>();
  auto [warnings, has_warnings] =
      ctx.GetDependencyAs<std::shared_ptr<WarningCollector>>(std::string(kDepWarningCollector));
  const std::string& plugin = record.PluginID;
  HostFunctions fns{
      has_warnings ? NewReportLoggingHostFunction(plugin, warnings) : pluginmgr::NewLoggingHostFunction(plugin),
      pluginmgr::NewTimeHostFunction(),
      pluginmgr::NewSleepHostFunction(),
      pluginmgr::NewHttpHostFunctionFor(plugin, *targets),
      NewGetRecordsHostFunction(store, uid),
      NewGetSettingsHostFunction(uid, app_id),
      NewSubmitReportEntryHostFunction(store, uid, run),
      NewSubmitReportSummaryHostFunction(store, uid, run),
      NewSubmitReportMonthlySummariesHostFunction(store, uid, run),
      NewReportProgressHostFunction(uid, run),
      NewKVPutHostFunction(store, uid, plugin),
      NewKVGetHostFunction(store, uid, plugin),
      NewKVDeleteHostFunction(store, uid, plugin),
      NewKVListHostFunction(store, uid, plugin),
      NewFifoResetHostFunction(books),
      NewFifoAddLotHostFunction(books),
      NewFifoDisposeHostFunction(books),
      NewFifoMoveLotsHostFunction(books),
      NewFifoGetBalanceHostFunction(books),
      NewFifoSaveStateHostFunction(books, store, uid, plugin, internal::Log()),
      NewFifoRestoreStateHostFunction(books, store, uid, plugin),
  };
  AppendBgJobs(fns, plugin);
  return fns;
}

global::Result<HostFunctions> AppHostFunctions(const ptypes::PluginInfo& record) {
  auto targets = NetworkRules(record);
  if (!targets.ok()) return targets.error();
  return HostFunctions{pluginmgr::NewLoggingHostFunction(record.PluginID), pluginmgr::NewTimeHostFunction(),
                       pluginmgr::NewSleepHostFunction(), pluginmgr::NewHttpHostFunctionFor(record.PluginID, *targets),
                       NewDummyHostFunction("submit_trade"), NewDummyHostFunction("submit_transfer")};
}

global::Error RegisterGlobalTaxesRecipes(const std::string& app_id, db::DB store) {
  auto& registry = pluginmgr::GlobalRecipes();
  if (auto err = registry.RegisterRecipe(
          {.AppID = app_id,
           .Category = "Import",
           .Description = "Trade and transfer import plugins for the taxes app",
           .HostFuncFactory = [store](const ptypes::RecipeContext& ctx,
                                      const ptypes::PluginInfo& record) { return ImportHostFunctions(store, ctx, record); },
           .CacheKeyTemplate = "import_%d_%s",
           .CacheKeyFunc = ImportCacheKey,
           .Dependencies = {std::string(kDepUserID)}})) {
    return global::Errorf("failed to register Import recipe: %w", err);
  }
  if (auto err = registry.RegisterRecipe(
          {.AppID = app_id,
           .Category = "Report",
           .Description = "Tax report generation plugins for the taxes app",
           .HostFuncFactory =
               [store, app_id](const ptypes::RecipeContext& ctx, const ptypes::PluginInfo& record) {
                 return ReportHostFunctions(store, app_id, ctx, record);
               },
           .CacheKeyTemplate = "report_%d_%s",
           .CacheKeyFunc = ReportCacheKey,
           .Dependencies = {std::string(kDepUserID), std::string(kDepReportRunID)}})) {
    return global::Errorf("failed to register Report recipe: %w", err);
  }
  return {};
}

}  // namespace taxes
