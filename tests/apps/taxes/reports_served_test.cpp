// Report runs through the running server on SQLite and PostgreSQL: the
// tax-year checks, a run of a plugin that is not installed ending in error,
// listing and deleting runs, and the clean-up when a Report plugin goes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/taxes/plugin/kv.hpp"
#include "apps/taxes/types/records.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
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

INSTANTIATE_TEST_SUITE_P(Engines, TaxesReports, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
