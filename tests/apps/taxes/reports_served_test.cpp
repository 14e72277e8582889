// Report runs through the running server on SQLite and PostgreSQL: the
// tax-year checks, runs of installed and missing plugins, listing and
// deleting runs, the clean-up when a Report plugin goes; and an installed
// import plugin submitting records through the Import recipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appcore/registry.hpp"
#include "apps/taxes/plugin/kv.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "conf/config.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "fsbrowse/keys.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "served_fixture.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace taxestest;
using nlohmann::json;
using taxes::types::ReportEntry;
using taxes::types::ReportRun;

class TaxesReports : public TaxesServed {
 protected:
  ReportRun AddRun(std::uint64_t user, std::string plugin, int entries) {
    ReportRun r{.UserID = user, .PluginID = std::move(plugin), .Status = "done"};
    r.Created = r.Updated = global::Time::Now();
    EXPECT_FALSE(store_.Insert(r));
    for (int i = 0; i < entries; ++i) {
      ReportEntry e{.UserID = user, .ReportRunID = r.ID, .TxID = "e" + std::to_string(i)};
      EXPECT_FALSE(store_.Insert(e));
    }
    return r;
  }
  std::int64_t Entries(std::uint64_t run) { return *store_.Count<ReportEntry>("report_run_id = ?", {run}); }
};

TEST_P(TaxesReports, TaxYearAndPluginAreChecked) {
  struct Case {
    json body;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{{"pluginId", "p"}, {"taxYear", 2008}}, "taxYear must be between 2009 and 2100, got 2008"},
      {{{"pluginId", "p"}, {"taxYear", 2101}}, "taxYear must be between 2009 and 2100, got 2101"},
      {{{"pluginId", "p"}}, "taxYear must be between 2009 and 2100, got 0"},
      {{{"pluginId", ""}, {"taxYear", 1}}, "pluginId is required"},
      {{{"pluginId", "p"}, {"taxYear", 2009}}, ""},
      {{{"pluginId", "p"}, {"taxYear", 2100}}, ""},
  };
  for (const auto& c : cases) {
    json r = Post("/reports/generate", c.body);
    if (c.message.empty()) {
      ASSERT_EQ(r["result"], true) << r;
      EXPECT_EQ(r["data"]["status"], "pending");
      EXPECT_EQ(r["data"]["currency"], "EUR");
      continue;
    }
    EXPECT_EQ(r["result"], false) << c.body;
    EXPECT_EQ(r["code"], 1000) << c.body;
    EXPECT_EQ(r["data"], c.message) << r;
  }
  EXPECT_EQ(*store_.Count<ReportRun>(), 2);
  auto first = store_.First<ReportRun>("to_date >= ?", {global::Time::Date(2100, 1, 1, 0, 0, 0, 0, global::Location::UTC())});
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(first->FromDate.Equal(global::Time::Date(2100, 1, 1, 0, 0, 0, 0, global::Location::UTC())));
  EXPECT_TRUE(first->ToDate.Equal(global::Time::Date(2100, 12, 31, 23, 59, 59, 0, global::Location::UTC())));
}

TEST_P(TaxesReports, AnUninstalledPluginEndsTheRunInError) {
  json r = Post("/reports/generate", {{"pluginId", "not-installed"}, {"taxYear", 2024}});
  ASSERT_EQ(r["result"], true) << r;
  const std::uint64_t id = r["data"]["id"];
  ReportRun run;
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    auto got = store_.First<ReportRun>("id = ?", {id});
    if (!got.ok() || got->Status != "error") return false;
    run = *got;
    return true;
  }));
  EXPECT_EQ(run.ErrorMessage.rfind("failed to load plugin: ", 0), 0u) << run.ErrorMessage;
  json listed = Body(admin_->Send("GET", "/api/taxes/reports/runs", ""));
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["status"], "error");
  EXPECT_FALSE(listed["data"][0].contains("warnings"));
  json plugins = Body(admin_->Send("GET", "/api/taxes/reports/plugins", ""));
  EXPECT_EQ(plugins["result"], true) << plugins;
  EXPECT_EQ(plugins["data"], json::array());
}

TEST_P(TaxesReports, RunsAreListedAndDeletedForTheirUserOnly) {
  const ReportRun a = AddRun(uid_, "de", 3);
  const ReportRun b = AddRun(uid_, "at", 1);
  const ReportRun theirs = AddRun(uid_ + 1, "de", 2);
  json de = Body(admin_->Send("GET", "/api/taxes/reports/runs?pluginId=de", ""));
  ASSERT_EQ(de["data"].size(), 1u);
  EXPECT_EQ(de["data"][0]["id"], a.ID);
  json all = Body(admin_->Send("GET", "/api/taxes/reports/runs", ""));
  ASSERT_EQ(all["data"].size(), 2u);
  EXPECT_EQ(all["data"][0]["id"], b.ID);  // newest first

  json steal = Post("/reports/delete", {{"id", theirs.ID}});
  EXPECT_EQ(steal["code"], 1018);
  EXPECT_EQ(steal["data"], "Report run not found");
  EXPECT_EQ(Entries(theirs.ID), 2);
  EXPECT_EQ(Post("/reports/delete", {{"id", a.ID}})["result"], true);
  EXPECT_EQ(Entries(a.ID), 0);
  EXPECT_FALSE(store_.First<ReportRun>("id = ?", {a.ID}).ok());
}

TEST_P(TaxesReports, DeletingAReportPluginRemovesItsRunsEntriesAndValues) {
  const ReportRun mine = AddRun(uid_, "de-report", 2);
  const ReportRun theirs = AddRun(uid_ + 1, "de-report", 1);
  const ReportRun other = AddRun(uid_, "at-report", 1);
  ASSERT_TRUE(taxes::KVPut(store_, {.user_id = uid_, .plugin_id = "de-report", .ns = "fifo", .key = "k"}, "x").ok());
  ASSERT_TRUE(taxes::KVPut(store_, {.user_id = uid_, .plugin_id = "at-report", .ns = "fifo", .key = "k"}, "y").ok());
  events::Default().Publish(events::PluginDeleted{.PluginID = "de-report", .AppID = "other_app", .Category = "Report"});
  EXPECT_EQ(*store_.Count<ReportRun>(), 3) << "another app's plugin changes nothing";
  events::Default().Publish(
      events::PluginDeleted{.PluginID = "de-report", .AppID = "brimel_taxes", .Category = "Report"});
  EXPECT_EQ(*store_.Count<ReportRun>("plugin_id = 'de-report'"), 0);
  EXPECT_EQ(Entries(mine.ID) + Entries(theirs.ID), 0);
  EXPECT_EQ(Entries(other.ID), 1);
  EXPECT_EQ(*store_.Count<taxes::PluginKV>("plugin_id = 'de-report'"), 0);
  EXPECT_EQ(*store_.Count<taxes::PluginKV>("plugin_id = 'at-report'"), 1);
}

// A user installs the report plugin, has converted records and generates
// 2024: the run ends done with the plugin's entry, summary and two warnings.
TEST_P(TaxesReports, AnInstalledReportPluginMakesARun) {
  ASSERT_NO_FATAL_FAILURE(Install("taxes_report_m0"));
  json plugins = Body(admin_->Send("GET", "/api/taxes/reports/plugins", ""));
  ASSERT_EQ(plugins["data"].size(), 1u) << plugins;
  EXPECT_EQ(plugins["data"][0]["pluginId"], "taxreport");

  struct Row {
    const char* tx;
    int day;
    taxes::types::TradeAction action;
    const char* amount;
    const char* price_c;
    const char* status;
  };
  const std::vector<Row> rows = {
      {"buy1", 10, taxes::types::TradeAction::kBuy, "1", "100", "converted"},
      {"buy2", 20, taxes::types::TradeAction::kBuy, "2", "150", "converted"},
      {"sell1", 60, taxes::types::TradeAction::kSell, "1.5", "300", "converted"},
      {"waiting", 70, taxes::types::TradeAction::kSell, "1", "300", "imported"},  // not converted: not read
  };
  for (const auto& r : rows) {
    taxes::types::Trade t = Trade(uid_, "main");
    t.TxID = r.tx;
    t.Ts = global::Time::Date(2024, 1, 1, 9, 0, 0, 0, global::Location::UTC()).AddDate(0, 0, r.day);
    t.Action = r.action;
    t.Amount = *::types::SqlDecimal::Parse(r.amount);
    t.PriceC = *::types::SqlDecimal::Parse(r.price_c);
    t.Status = r.status;
    ASSERT_FALSE(taxes::types::InsertTrade(store_, t));
  }
  const ReportRun run = Generate("taxreport", 2024);
  const std::uint64_t id = run.ID;
  ASSERT_EQ(run.Status, "done") << run.ErrorMessage;
  EXPECT_EQ(run.RecordCount, 1);
  EXPECT_EQ(run.Summary, R"([{"label":"Sales","value":"1","order":1}])");
  EXPECT_EQ(run.MonthlySummary, R"([{"month":"2024-03","title":"March","rows":[]}])");
  EXPECT_EQ(run.Warnings,
            R"([{"message":"no price for XYZ","data":{"asset":"XYZ"}},{"message":"fee unknown"}])");
  auto entries = store_.Find<ReportEntry>("report_run_id = ?", {id});
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].TxID, "sell1");
  // FIFO: 1 at 100 and then 0.5 of the lot at 150, as the plugin saw it.
  EXPECT_EQ((*entries)[0].CostBasis.String(), "100");
  EXPECT_EQ((*entries)[0].Amount.String(), "1.5");
  json matches = json::parse((*entries)[0].Details)["matches"];
  ASSERT_EQ(matches.size(), 2u) << (*entries)[0].Details;
  EXPECT_EQ(matches[0]["lot_id"], "buy1");
  EXPECT_EQ(matches[0]["holding_days"], 50);
  EXPECT_EQ(matches[1]["lot_id"], "buy2");
  EXPECT_EQ(matches[1]["amount"], "0.5");
  EXPECT_EQ(matches[1]["cost_basis"], "75");
  // A meta call (an export, say) starts the plugin on placeholders: its 25
  // imports are met without a user or a run.
  auto imports = pluginmgr::ImportedHostFunctionNames(std::string(TEST_PLUGIN_DIR) + "/taxes_report_m0.wasm");
  ASSERT_TRUE(imports.ok());
  EXPECT_EQ(imports->size(), 25u);
  auto pm = pluginmgr::GetManager("brimel_taxes");
  ASSERT_NE(pm, nullptr);
  auto meta = pm->GetPluginInstanceWithRecipe(context::Background(), "taxreport",
                                              pluginmgr::types::NewRecipeContext("export").WithMetaCall(true));
  ASSERT_TRUE(meta.ok()) << meta.error().Text();
  auto md = (*meta)->Call("get_report_metadata", "{}");
  EXPECT_FALSE(md.error) << md.error.Text();
  EXPECT_EQ(md.output, R"({"name":"Tax Report","countries":["DE"]})");
  (*meta)->Close(context::Background());

  // The books and the document stayed in the plugin's key-value rows.
  EXPECT_EQ(*store_.Count<taxes::PluginKV>("plugin_id = 'taxreport' AND user_id = ?", {uid_}), 2);
}

// A plugin that exits with 1 ends its run in error with its output.
TEST_P(TaxesReports, APluginThatFailsEndsTheRunWithItsText) {
  ASSERT_NO_FATAL_FAILURE(Install("taxes_report_m1"));
  const ReportRun run = Generate("taxreport-fail", 2024);
  EXPECT_EQ(run.Status, "error");
  EXPECT_EQ(run.ErrorMessage, "no rules for this country");
  EXPECT_EQ(run.RecordCount, 0);
}

// A plugin that never returns is ended by the deadline of its call, as the
// run's job bounds generate_report with kGenerateReportDeadline.
TEST_P(TaxesReports, ADeadlineEndsALoopingReportPlugin) {
  ASSERT_NO_FATAL_FAILURE(Install("taxes_report_m2"));
  auto pm = pluginmgr::GetManager("brimel_taxes");
  ASSERT_NE(pm, nullptr);
  auto plugin = pm->GetPluginInstanceWithRecipe(context::Background(), "taxreport-loop",
                                                pluginmgr::types::NewRecipeContext("report_generation")
                                                    .WithDependency("userID", uid_)
                                                    .WithDependency("reportRunID", std::uint64_t{1}));
  ASSERT_TRUE(plugin.ok()) << plugin.error().Text();
  auto [ctx, cancel] = context::WithTimeout(context::Background(), std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  auto out = (*plugin)->CallWithContext(ctx, "generate_report", R"({"taxYear":2024,"currency":"EUR","run_id":1})");
  cancel();
  EXPECT_TRUE(out.error);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  (*plugin)->Close(context::Background());
}

// The same plugin through a whole run: generate_report's deadline (cut to
// 500 ms here) ends the run "error" with the plugin's error, and the run's
// worker is free again for the next run.
TEST_P(TaxesReports, ALoopingReportPluginEndsItsRunInError) {
  ASSERT_NO_FATAL_FAILURE(Install("taxes_report_m2"));
  ASSERT_NO_FATAL_FAILURE(Install("taxes_report_m1"));
  auto app = std::dynamic_pointer_cast<taxes::TaxesApp>(apps::Get()->Find("brimel_taxes"));
  ASSERT_NE(app, nullptr);
  app->SetPluginDeadlines(std::chrono::milliseconds(500), std::chrono::minutes(2));
  const auto start = std::chrono::steady_clock::now();
  const ReportRun run = Generate("taxreport-loop", 2024);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(run.Status, "error");
  EXPECT_EQ(run.ErrorMessage.rfind("plugin error: ", 0), 0u) << run.ErrorMessage;
  EXPECT_EQ(run.RecordCount, 0);
  for (int i = 0; i < 2; ++i) {
    const ReportRun next = Generate("taxreport-fail", 2024);
    EXPECT_EQ(next.ErrorMessage, "no rules for this country") << "the workers run on";
  }
}

TEST_P(TaxesReports, AnImportPluginSubmitsForItsUser) {
  ASSERT_NO_FATAL_FAILURE(Install("taxes_import"));
  auto pm = pluginmgr::GetManager("brimel_taxes");
  ASSERT_NE(pm, nullptr);
  auto plugin = pm->GetPluginInstanceWithRecipe(
      context::Background(), "taximport",
      pluginmgr::types::NewRecipeContext("import_generation").WithDependency("userID", uid_));
  ASSERT_TRUE(plugin.ok()) << plugin.error().Text();
  auto out = (*plugin)->Call("handle_command", R"({"name":"import"})");
  (*plugin)->Close(context::Background());
  ASSERT_FALSE(out.error) << out.error.Text();
  // Stored, duplicate (no id), stored without tx id, stored transfer, refused.
  std::vector<json> answers;
  for (std::size_t at = 0; at <= out.output.size();) {
    const std::size_t bar = std::min(out.output.find('|', at), out.output.size());
    answers.push_back(json::parse(out.output.substr(at, bar - at)));
    at = bar + 1;
  }
  ASSERT_EQ(answers.size(), 5u) << out.output;
  EXPECT_TRUE(answers[0].contains("id"));
  EXPECT_EQ(answers[1], json::parse(R"({"result":true})"));
  EXPECT_TRUE(answers[2].contains("id"));
  EXPECT_TRUE(answers[3].contains("id"));
  EXPECT_EQ(answers[4]["result"], false);
  EXPECT_EQ(answers[4]["error"].get<std::string>().rfind("invalid timestamp: ", 0), 0u);

  auto trades = store_.Find<taxes::types::Trade>("user_id = ?", {uid_}, {.order = "id"});
  ASSERT_TRUE(trades.ok());
  ASSERT_EQ(trades->size(), 2u);
  EXPECT_EQ((*trades)[0].TxID, "k-1");
  EXPECT_EQ((*trades)[0].Status, "imported");
  EXPECT_EQ((*trades)[0].Plugin, "taximport");
  EXPECT_EQ((*trades)[0].Action, taxes::types::TradeAction::kSell);
  EXPECT_EQ((*trades)[0].OrderType, taxes::types::OrderType::kMaker);
  auto transfer = store_.First<taxes::types::Transfer>("user_id = ? AND tx_id = 'w-1'", {uid_});
  ASSERT_TRUE(transfer.ok());
  EXPECT_EQ(transfer->Action, taxes::types::TransferAction::kWithdrawal);
  EXPECT_EQ(transfer->Fee.String(), "0.0001");

  // Without a user the recipe refuses to build the plugin.
  auto refused = pm->GetPluginInstanceWithRecipe(context::Background(), "taximport",
                                                 pluginmgr::types::NewRecipeContext("import_generation"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("userID dependency is required for import plugins"), std::string::npos)
      << refused.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesReports, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
