// Report runs: a run is created for one tax year and a report plugin, and
// a job on the app's report workers drives the plugin's generate_report
// through the host functions of the Report recipe. Progress and the end of
// a run reach the user's browsers; a failure ends the run in "error" with
// its message.

#include <chrono>

#include "apps/taxes/hostfuncs.hpp"
#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/recipes.hpp"
#include "apps/taxes/settings.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "conf/config.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace taxes {
namespace {

using internal::Log;

constexpr std::string_view kReportRunsUpdated = "taxes-report-runs-updated";
constexpr std::string_view kReportPurpose = "report_generation";

struct GenerateReportRequest {
  std::string PluginID;
  std::int64_t TaxYear = 0;
  static void Describe(rec::Record<GenerateReportRequest>& r) {
    r.Field("PluginID", &GenerateReportRequest::PluginID).Json("pluginId");
    r.Field("TaxYear", &GenerateReportRequest::TaxYear).Json("taxYear");
  }
};

struct RunIDBody {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<RunIDBody>& r) { r.Field("ID", &RunIDBody::ID).Json("id"); }
};

struct GenerateInput {
  std::int64_t TaxYear = 0;
  std::string Currency;
  std::uint64_t RunID = 0;
  static void Describe(rec::Record<GenerateInput>& r) {
    r.Field("TaxYear", &GenerateInput::TaxYear).Json("taxYear");
    r.Field("Currency", &GenerateInput::Currency).Json("currency");
    r.Field("RunID", &GenerateInput::RunID).Json("run_id");
  }
};

void RunsUpdated(std::uint64_t uid) {
  (void)ws::UserMsg{.UserIDs = {uid}, .Event = std::string(kReportRunsUpdated)}.Send();
}

void Progress(std::uint64_t uid, std::uint64_t run, std::int64_t processed, std::int64_t total, std::string_view phase,
              std::string message) {
  (void)ws::UserMsg{.UserIDs = {uid},
                    .Event = std::string(kReportProgress),
                    .Data = json::Value{{"reportRunId", run},
                                        {"processed", processed},
                                        {"total", total},
                                        {"phase", phase},
                                        {"message", std::move(message)}}}
      .Send();
}

void Refuse(web::Ctx& c, const std::string& message) {
  global::ReplyWith(global::NewExtError(global::kCodeInternal, global::Error::New(message), message), c);
}

}  // namespace

void TaxesApp::GenerateReport(web::Ctx& c) {
  GenerateReportRequest body;
  if (!global::ReadJSON(c, body)) return;
  if (body.PluginID.empty()) return Refuse(c, "pluginId is required");
  if (body.TaxYear < kFirstTaxYear || body.TaxYear > kLastTaxYear) {
    return Refuse(c, global::Sprintf("taxYear must be between %d and %d, got %d", kFirstTaxYear, kLastTaxYear,
                                     body.TaxYear));
  }
  const std::uint64_t uid = session::GetUserID(c);
  const int year = static_cast<int>(body.TaxYear);
  std::string currency(conf::Instance(kAppID).Get(uid, kCostBasisCurrency));
  if (currency.empty()) currency = "EUR";
  const global::Time now = global::Time::Now();
  types::ReportRun run{.UserID = uid,
                       .PluginID = body.PluginID,
                       .FromDate = global::Time::Date(year, 1, 1, 0, 0, 0, 0, global::Location::UTC()),
                       .ToDate = global::Time::Date(year, 12, 31, 23, 59, 59, 0, global::Location::UTC()),
                       .Currency = currency,
                       .Status = std::string(types::kRunPending),
                       .Created = now,
                       .Updated = now};
  if (auto err = store_.WithContext(c.Context()).Insert(run)) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to create report run", err);
  }
  RunsUpdated(uid);
  if (!report_pool_->Submit([this, uid, run] { ExecuteReportJob(uid, run); })) {
    FailReportRun(uid, "report workers are busy", run);
  }
  global::ReplyOK(c, run);
}

void TaxesApp::FailReportRun(std::uint64_t uid, const std::string& message, const types::ReportRun& run) {
  Log().Errorf("Report run %d failed: %s", run.ID, message);
  (void)store_.Exec("UPDATE taxes_report_run SET status = ?, error_message = ?, updated = ? WHERE id = ?",
                    {std::string(types::kRunError), message, global::Time::Now(), run.ID});
  Progress(uid, run.ID, 0, 0, "error", message);
  RunsUpdated(uid);
}

void TaxesApp::ExecuteReportJob(std::uint64_t uid, const types::ReportRun& run) {
  (void)store_.Exec("UPDATE taxes_report_run SET status = ? WHERE id = ?", {std::string(types::kRunRunning), run.ID});
  Progress(uid, run.ID, 0, 0, "starting", "Initializing report plugin...");
  auto warnings = std::make_shared<WarningCollector>();
  // The run has no request behind it any more: its own deadline bounds the
  // plugin, host functions included.
  auto timed = context::WithTimeout(context::Background(), std::chrono::milliseconds(generate_deadline_ms_.load()));
  const context::Context& ctx = timed.first;
  const auto& cancel = timed.second;
  auto rctx = pluginmgr::types::NewRecipeContext(std::string(kReportPurpose))
                  .WithDependency(std::string(kDepUserID), uid)
                  .WithDependency(std::string(kDepReportRunID), run.ID)
                  .WithDependency(std::string(kDepWarningCollector), warnings);
  auto plugin = pm_->GetPluginInstanceWithRecipe(ctx, run.PluginID, rctx);
  if (!plugin.ok()) {
    cancel();
    return FailReportRun(uid, "failed to load plugin: " + plugin.error().Text(), run);
  }
  auto finish = [&] {
    (*plugin)->Close(context::Background());
    cancel();
  };
  const std::string input = rec::ToJSON(GenerateInput{.TaxYear = run.FromDate.UTC().Year(),
                                                      .Currency = run.Currency,
                                                      .RunID = run.ID});
  auto out = (*plugin)->CallWithContext(ctx, "generate_report", input);
  if (out.error) {
    finish();
    return FailReportRun(uid, "plugin error: " + out.error.Text(), run);
  }
  if (out.exit_code != 0) {
    finish();
    return FailReportRun(uid, out.output.empty() ? std::string("plugin returned non-zero exit code") : out.output, run);
  }
  auto count = store_.Count<types::ReportEntry>("report_run_id = ?", {run.ID});
  const std::int64_t entries = count.ok() ? *count : 0;
  const auto collected = warnings->GetWarnings();
  if (collected.empty()) {
    (void)store_.Exec("UPDATE taxes_report_run SET status = ?, record_count = ?, updated = ? WHERE id = ?",
                      {std::string(types::kRunDone), entries, global::Time::Now(), run.ID});
  } else {
    (void)store_.Exec(
        "UPDATE taxes_report_run SET status = ?, record_count = ?, warnings = ?, updated = ? WHERE id = ?",
        {std::string(types::kRunDone), entries, rec::ToJSON(collected), global::Time::Now(), run.ID});
  }
  Progress(uid, run.ID, entries, entries, "done", global::Sprintf("Report completed with %d entries", entries));
  RunsUpdated(uid);
  finish();
}

void TaxesApp::SetPluginDeadlines(std::chrono::milliseconds generate, std::chrono::milliseconds export_entries) {
  generate_deadline_ms_ = generate.count();
  export_deadline_ms_ = export_entries.count();
}

void TaxesApp::ListReportRuns(web::Ctx& c) {
  const std::uint64_t uid = session::GetUserID(c);
  const std::string plugin(c.Query("pluginId"));
  std::string where = "user_id = ?";
  db::Args args{uid};
  if (!plugin.empty()) {
    where += " AND plugin_id = ?";
    args.emplace_back(plugin);
  }
  auto runs = store_.WithContext(c.Context()).Find<types::ReportRun>(where, args, {.order = "created DESC, id DESC"});
  if (!runs.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch report runs", runs.error());
  global::ReplyOK(c, *runs);
}

void TaxesApp::DeleteReportRun(web::Ctx& c) {
  RunIDBody body;
  if (!global::ReadJSON(c, body)) return;
  const std::uint64_t uid = session::GetUserID(c);
  auto run = FindReportRun(c, body.ID);
  if (!run) return;
  db::DB h = store_.WithContext(c.Context());
  (void)h.DeleteWhere<types::ReportEntry>("report_run_id = ?", {run->ID});
  (void)h.DeleteWhere<types::ReportRun>("id = ?", {run->ID});
  RunsUpdated(uid);
  global::ReplyOK(c);
}

void TaxesApp::ListReportPlugins(web::Ctx& c) {
  auto plugins = pm_->ListPlugins({"Report"}, {}, {std::string(kAppID)});
  if (!plugins.ok()) return global::ReplyError(c, Log(), plugins.error(), "Failed to fetch plugins");
  global::ReplyOK(c, *plugins);
}

}  // namespace taxes
