// The taxes plugin recipes: which functions an Import and a Report plugin
// get, in which order, what a meta call gets, the dependencies they need
// and the cache keys that give each report run books of its own.
#include "apps/taxes/recipes.hpp"

#include <gtest/gtest.h>

#include "apps/taxes/fake_blocks.hpp"
#include "apps/taxes/plugin/warnings.hpp"
#include "db/store.hpp"
#include "pluginmgr/recipes.hpp"

namespace taxes {
namespace {

namespace ptypes = pluginmgr::types;
using testing::FakeBlocks;

ptypes::PluginInfo Record() {
  ptypes::PluginInfo r;
  r.ID = 7;
  r.PluginID = "de-report";
  return r;
}

std::vector<std::string> Names(const std::vector<wasm::plugin::UserFunction>& fns) {
  std::vector<std::string> out;
  for (const auto& f : fns) out.push_back(f.name);
  return out;
}

const wasm::plugin::UserFunction& Named(const std::vector<wasm::plugin::UserFunction>& fns, std::string_view name) {
  for (const auto& f : fns) {
    if (f.name == name) return f;
  }
  ADD_FAILURE() << "no function " << name;
  return fns.front();
}

ptypes::RecipeContext RunContext(std::uint64_t user, std::uint64_t run) {
  return ptypes::NewRecipeContext("report_generation")
      .WithDependency(std::string(kDepUserID), user)
      .WithDependency(std::string(kDepReportRunID), run);
}

TEST(TaxesRecipesTest, FunctionsInTheirOrder) {
  const std::vector<std::string> report = {
      "log_record",      "time_now",          "sleep_ms",        "http_request",   "get_records",
      "get_settings",    "submit_report_entry", "submit_report_summary", "submit_report_monthly_summaries",
      "report_progress", "kv_put",            "kv_get",          "kv_delete",      "kv_list",
      "fifo_reset",      "fifo_add_lot",      "fifo_dispose",    "fifo_move_lots", "fifo_get_balance",
      "fifo_save_state", "fifo_restore_state", "bgjob_create",   "bgjob_update",   "bgjob_complete",
      "bgjob_fail"};
  auto fns = ReportHostFunctions({}, "brimel_taxes", RunContext(3, 9), Record());
  ASSERT_TRUE(fns.ok()) << fns.error().Text();
  EXPECT_EQ(Names(*fns), report);

  // A meta call: the clock first, then a placeholder for every other name.
  auto meta = ReportHostFunctions({}, "brimel_taxes", ptypes::NewRecipeContext("export").WithMetaCall(true), Record());
  ASSERT_TRUE(meta.ok());
  ASSERT_EQ(meta->size(), 25u);
  std::vector<std::string> sorted_meta = Names(*meta), sorted_report = report;
  EXPECT_EQ((*meta)[0].name, "time_now");
  std::sort(sorted_meta.begin(), sorted_meta.end());
  std::sort(sorted_report.begin(), sorted_report.end());
  EXPECT_EQ(sorted_meta, sorted_report);
  // A placeholder answers its argument and writes nothing.
  FakeBlocks mem;
  EXPECT_EQ(Named(*meta, "fifo_add_lot").raw(wasm::plugin::CallScope{}, mem, 41), 41);
  EXPECT_EQ(mem.Read(1).ok(), false);

  auto import = ImportHostFunctions({}, ptypes::NewRecipeContext("import_generation")
                                             .WithDependency(std::string(kDepUserID), std::uint64_t{3}),
                                    Record());
  ASSERT_TRUE(import.ok());
  EXPECT_EQ(Names(*import), (std::vector<std::string>{"log_record", "time_now", "sleep_ms", "http_request",
                                                      "submit_trade", "submit_transfer", "bgjob_create",
                                                      "bgjob_update", "bgjob_complete", "bgjob_fail"}));
  auto import_meta = ImportHostFunctions({}, ptypes::NewRecipeContext("meta_config").WithMetaCall(true), Record());
  ASSERT_TRUE(import_meta.ok());
  EXPECT_EQ(import_meta->size(), 10u);
  EXPECT_EQ((*import_meta)[0].name, "time_now");

  auto app = AppHostFunctions(Record());
  ASSERT_TRUE(app.ok());
  EXPECT_EQ(Names(*app), (std::vector<std::string>{"log_record", "time_now", "sleep_ms", "http_request",
                                                   "submit_trade", "submit_transfer"}));
}

TEST(TaxesRecipesTest, DependenciesOfExactlyTheirTypes) {
  struct Case {
    const char* name;
    ptypes::RecipeContext ctx;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"no user", ptypes::NewRecipeContext("report_generation"), "userID dependency is required for report plugins"},
      {"user as a signed number",
       ptypes::NewRecipeContext("report_generation")
           .WithDependency("userID", 3)
           .WithDependency("reportRunID", std::uint64_t{9}),
       "userID dependency is required for report plugins"},
      {"run as a signed number",
       ptypes::NewRecipeContext("report_generation")
           .WithDependency("userID", std::uint64_t{3})
           .WithDependency("reportRunID", std::int64_t{9}),
       "reportRunID dependency is required for report plugins"},
  };
  for (const auto& c : cases) {
    auto fns = ReportHostFunctions({}, "brimel_taxes", c.ctx, Record());
    ASSERT_FALSE(fns.ok()) << c.name;
    EXPECT_EQ(fns.error().Text(), c.error) << c.name;
  }
  auto import = ImportHostFunctions({}, ptypes::NewRecipeContext("import_generation"), Record());
  ASSERT_FALSE(import.ok());
  EXPECT_EQ(import.error().Text(), "userID dependency is required for import plugins");
}

TEST(TaxesRecipesTest, EachRunHasBooksOfItsOwnAndItsWarnings) {
  auto first = ReportHostFunctions({}, "brimel_taxes", RunContext(3, 1), Record());
  auto second = ReportHostFunctions({}, "brimel_taxes", RunContext(3, 2), Record());
  ASSERT_TRUE(first.ok() && second.ok());
  FakeBlocks mem;
  ASSERT_EQ(mem.Call(Named(*first, "fifo_add_lot"),
                     R"({"account":"A","asset":"BTC","id":"L","ts":"2024-01-01T00:00:00Z","amount":"2","cost_basis":"1"})"),
            R"({"result":true,"found":false})");
  EXPECT_EQ(mem.Call(Named(*first, "fifo_get_balance"), R"({"account":"A","asset":"BTC"})"),
            R"({"result":true,"balance":"2"})");
  EXPECT_EQ(mem.Call(Named(*second, "fifo_get_balance"), R"({"account":"A","asset":"BTC"})"),
            R"({"result":true,"balance":"0"})");

  const ptypes::PluginInfo r = Record();
  EXPECT_EQ(ReportCacheKey(RunContext(3, 1), r), "report_7_report_generation_user_3_run_1");
  EXPECT_EQ(ReportCacheKey(ptypes::NewRecipeContext("export"), r), "report_7_export_user_0_run_0");
  EXPECT_EQ(ImportCacheKey(ptypes::NewRecipeContext("import_generation").WithDependency("userID", std::uint64_t{3}), r),
            "import_7_import_generation_user_3");

  // With a collector the run's log_record gathers warnings; without one it
  // only logs.
  auto main = db::InstallMainState();
  auto warnings = std::make_shared<WarningCollector>();
  auto collecting = ReportHostFunctions(
      {}, "brimel_taxes", RunContext(3, 1).WithDependency(std::string(kDepWarningCollector), warnings), Record());
  ASSERT_TRUE(collecting.ok());
  for (const auto* fns : {&*collecting, &*first}) {
    const std::int64_t arg = static_cast<std::int64_t>(*mem.Write(R"({"eventType":"warn","message":"m"})"));
    Named(*fns, "log_record").raw(wasm::plugin::CallScope{}, mem, arg);
  }
  EXPECT_EQ(warnings->GetWarnings().size(), 1u);
}

TEST(TaxesRecipesTest, RegisteredOnceWithThePluginHost) {
  auto host = pluginmgr::InstallState();
  ASSERT_FALSE(RegisterGlobalTaxesRecipes("brimel_taxes", {}));
  auto report = pluginmgr::GlobalRecipes().GetRecipe("brimel_taxes", "Report");
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Description, "Tax report generation plugins for the taxes app");
  EXPECT_EQ(report->Dependencies, (std::vector<std::string>{"userID", "reportRunID"}));
  EXPECT_EQ(report->CacheKey(RunContext(4, 5), Record()), "report_7_report_generation_user_4_run_5");
  auto import = pluginmgr::GlobalRecipes().GetRecipe("brimel_taxes", "Import");
  ASSERT_TRUE(import.has_value());
  EXPECT_EQ(import->CacheKeyTemplate, "import_%d_%s");
  auto again = RegisterGlobalTaxesRecipes("brimel_taxes", {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(),
            "failed to register Import recipe: recipe for category 'Import' already registered "
            "(existing description: 'Trade and transfer import plugins for the taxes app')");
}

}  // namespace
}  // namespace taxes
