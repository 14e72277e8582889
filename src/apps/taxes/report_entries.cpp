// What a report run produced: its entries page by page, its monthly
// summaries, and an XLSX export of its entries made by a job with a card.
// The export asks the run's plugin for its own workbook first (under a
// deadline) and builds the generic one when the plugin has none.

#include <xlsxwriter.h>

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apps/taxes/internal/common.hpp"
#include "apps/taxes/internal/downloads.hpp"
#include "apps/taxes/internal/jobs.hpp"
#include "apps/taxes/internal/queries.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "db/owned.hpp"
#include "bgjobs/bgjobs.hpp"
#include "global/format.hpp"
#include "global/readjson.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "querybuilder/querybuilder.hpp"
#include "session/session.hpp"

namespace taxes {
namespace {

namespace fs = std::filesystem;
using internal::Log;

struct RunRef {
  std::uint64_t ReportRunID = 0;
  static void Describe(rec::Record<RunRef>& r) { r.Field("ReportRunID", &RunRef::ReportRunID).Json("reportRunId"); }
};

struct EntriesReply {
  std::vector<types::ReportEntry> Entries;
  std::int64_t TotalCount = 0;
  int Page = 0;
  int PageSize = 0;
  int TotalPages = 0;
  static void Describe(rec::Record<EntriesReply>& r) {
    r.Field("Entries", &EntriesReply::Entries).Json("entries");
    r.Field("TotalCount", &EntriesReply::TotalCount).Json("totalCount");
    r.Field("Page", &EntriesReply::Page).Json("page");
    r.Field("PageSize", &EntriesReply::PageSize).Json("pageSize");
    r.Field("TotalPages", &EntriesReply::TotalPages).Json("totalPages");
  }
};

struct JobReply {
  std::string JobID;
  static void Describe(rec::Record<JobReply>& r) { r.Field("JobID", &JobReply::JobID).Json("jobId"); }
};

// One entry as a plugin's own export gets it: decimals as numbers.
struct ExportEntry {
  std::string TxID;
  std::string RecordType;
  std::string Ts;
  std::string Asset;
  double Amount = 0;
  double PnL = 0;
  std::int64_t HoldingPeriod = 0;
  std::string TaxCategory;
  double TaxableAmount = 0;
  double CostBasis = 0;
  double Proceeds = 0;
  std::string Details;
  static void Describe(rec::Record<ExportEntry>& r) {
    r.Field("TxID", &ExportEntry::TxID).Json("txId");
    r.Field("RecordType", &ExportEntry::RecordType).Json("recordType");
    r.Field("Ts", &ExportEntry::Ts).Json("ts");
    r.Field("Asset", &ExportEntry::Asset).Json("asset");
    r.Field("Amount", &ExportEntry::Amount).Json("amount");
    r.Field("PnL", &ExportEntry::PnL).Json("pnl");
    r.Field("HoldingPeriod", &ExportEntry::HoldingPeriod).Json("holdingPeriod");
    r.Field("TaxCategory", &ExportEntry::TaxCategory).Json("taxCategory");
    r.Field("TaxableAmount", &ExportEntry::TaxableAmount).Json("taxableAmount");
    r.Field("CostBasis", &ExportEntry::CostBasis).Json("costBasis");
    r.Field("Proceeds", &ExportEntry::Proceeds).Json("proceeds");
    r.Field("Details", &ExportEntry::Details).Json("details");
  }
};

struct ExportInput {
  std::vector<ExportEntry> Entries;
  std::string Currency;
  std::int64_t TaxYear = 0;
  static void Describe(rec::Record<ExportInput>& r) {
    r.Field("Entries", &ExportInput::Entries).Json("entries");
    r.Field("Currency", &ExportInput::Currency).Json("currency");
    r.Field("TaxYear", &ExportInput::TaxYear).Json("taxYear");
  }
};

// The nearest double of a decimal (strtod rounds correctly).
double ToDouble(const types::Decimal& d) { return std::strtod(d.String().c_str(), nullptr); }

// The run's entries under the request's order and paging ("ts" ascending
// without an order key); a filter is refused, as no field allows one.
global::Result<querybuilder::PageResult<types::ReportEntry>> QueryEntries(const db::DB& h, std::uint64_t uid,
                                                                          std::uint64_t run,
                                                                          querybuilder::QueryRequest req) {
  if (req.OrderBy.empty()) {
    req.OrderBy = "ts";
    req.OrderDir = "ASC";
  }
  auto q = internal::ReportEntryQuery(h.GetDialect()).NewQuery();
  q.SetRequest(std::move(req));
  return querybuilder::Execute<types::ReportEntry>(q, h, {"report_run_id = ? AND user_id = ?", {run, uid}});
}

void Fail(const std::string& job, const std::string& message) {
  (void)bgjobs::Update(job).Fail(message).Actions({}).Apply();
}

struct WorkbookCloser {
  void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};

// A private work folder below the system's temporary directory, removed
// when this ends.
struct ScratchDir {
  fs::path path;
  explicit ScratchDir(const char* prefix) {
    std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;  // mode 0700
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

std::optional<types::ReportRun> TaxesApp::FindReportRun(web::Ctx& c, std::uint64_t id) {
  auto run = db::Owned<types::ReportRun>(store_.WithContext(c.Context()), session::GetUserID(c),
                                         {.missing = "Report run not found"})
                 .Load(id);
  if (run.ok()) return std::move(run).value();
  // A run that cannot be read is not found either.
  global::ReplyWith(global::NewExtError(global::kCodeNotFound, run.error(), "Report run not found"), c);
  return std::nullopt;
}

void TaxesApp::GetReportEntries(web::Ctx& c) {
  RunRef ref;
  querybuilder::QueryRequest req;
  if (!global::ReadJSON(c, ref) || !global::ReadJSON(c, req)) return;
  auto run = FindReportRun(c, ref.ReportRunID);
  if (!run) return;
  auto page = QueryEntries(store_.WithContext(c.Context()), run->UserID, run->ID, std::move(req));
  if (!page.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to fetch report entries", page.error());
  }
  global::ReplyOK(c, EntriesReply{.Entries = std::move(page->Data),
                                  .TotalCount = page->TotalCount,
                                  .Page = page->Page,
                                  .PageSize = page->PageSize,
                                  .TotalPages = page->TotalPages});
}

void TaxesApp::GetReportMonthlySummaries(web::Ctx& c) {
  RunRef ref;
  if (!global::ReadJSON(c, ref)) return;
  auto run = FindReportRun(c, ref.ReportRunID);
  if (!run) return;
  json::Value data = json::Value::array();
  if (!run->MonthlySummary.empty()) {
    // Stored as the plugin sent it; text that is not JSON is answered as text.
    data = json::Value::parse(run->MonthlySummary, nullptr, false);
    if (data.is_discarded()) data = run->MonthlySummary;
  }
  global::ReplyOK(c, data);
}

void TaxesApp::ExportReportEntries(web::Ctx& c) {
  RunRef ref;
  querybuilder::QueryRequest req;
  if (!global::ReadJSON(c, ref) || !global::ReadJSON(c, req)) return;
  auto run = FindReportRun(c, ref.ReportRunID);
  if (!run) return;
  if (req.OrderBy.empty()) {
    req.OrderBy = "ts";
    req.OrderDir = "ASC";
  }
  const std::string job = global::Sprintf("taxes:export:%d:%d", run->ID, global::Time::Now().UnixMilli());
  auto started = internal::StartCancellableJob(bgjobs::New(job, "Exporting Report Entries")
                                                   .Icon("database-export")
                                                   .Description("Preparing export…")
                                                   .Progress(-1)
                                                   .Persistent());
  if (!started.ok()) {
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start export job", started.error());
  }
  const context::Context ctx = started->ctx;
  const context::CancelFn cancel = started->cancel;
  const bool queued = report_pool_->Submit([this, ctx = ctx, cancel = cancel, job, run = *run, req]() mutable {
    RunExportJob(ctx, job, run, std::move(req));
    cancel();
  });
  if (!queued) {
    cancel();
    Fail(job, "Failed to start export job");
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to start export job",
                             global::Error::New("report workers are busy"));
  }
  global::ReplyOK(c, JobReply{.JobID = job});
}

void TaxesApp::RunExportJob(const context::Context& ctx, const std::string& job, const types::ReportRun& run,
                            querybuilder::QueryRequest req) {
  if (ctx.Err()) return (void)internal::MarkCancelled(job);
  (void)bgjobs::Update(job).Description("Fetching entries…").Apply();
  auto page = QueryEntries(store_.WithContext(ctx), run.UserID, run.ID, std::move(req));
  // A query ended by the user's cancel is no failure: the card stays
  // cancelled.
  if (ctx.Err()) return (void)internal::MarkCancelled(job);
  if (!page.ok()) {
    Log().Errorf("export of report run %d: %v", run.ID, page.error());
    return Fail(job, "Failed to fetch entries");
  }
  if (ctx.Err()) return (void)internal::MarkCancelled(job);
  (void)bgjobs::Update(job).Description("Building Excel file…").Apply();
  std::optional<std::string> file = TryPluginExportEntries(ctx, page->Data, run);
  if (!file) {
    auto generic = BuildGenericEntriesExcel(page->Data);
    if (!generic.ok()) {
      Log().Errorf("export of report run %d: %v", run.ID, generic.error());
      return Fail(job, "Failed to create Excel file");
    }
    file = std::move(generic).value();
  }
  if (ctx.Err()) return (void)internal::MarkCancelled(job);
  const std::string name =
      global::Sprintf("tax_report_entries_run_%d_%s.xlsx", run.ID, internal::FileStamp());
  internal::OfferResult offered = downloads_.Offer(name, *file);
  if (offered.failed != internal::OfferStep::kNone) {
    Log().Errorf("export of report run %d: %v", run.ID, offered.err);
    return Fail(job, offered.failed == internal::OfferStep::kSave ? "Failed to save export file"
                                                                  : "Failed to create download link");
  }
  (void)bgjobs::Update(job)
      .Complete("Export ready — %d entries", page->Data.size())
      .Actions({{.Label = "Download", .ActionName = "download", .Data = offered.offered.url}})
      .Apply();
}

std::optional<std::string> TaxesApp::TryPluginExportEntries(const context::Context& ctx,
                                                            const std::vector<types::ReportEntry>& entries,
                                                            const types::ReportRun& run) {
  // The plugin's own export is bounded; when its time is up the generic
  // workbook is made instead.
  auto timed = context::WithTimeout(ctx, std::chrono::milliseconds(export_deadline_ms_.load()));
  const context::Context& call_ctx = timed.first;
  const auto& cancel = timed.second;
  auto plugin = pm_->GetPluginInstanceWithRecipe(call_ctx, run.PluginID,
                                                 pluginmgr::types::NewRecipeContext("export").WithMetaCall(true));
  if (!plugin.ok()) {
    Log().Debugf("could not load plugin %s for export: %v", run.PluginID, plugin.error());
    cancel();
    return std::nullopt;
  }
  auto close = [&] {
    (*plugin)->Close(context::Background());
    cancel();
  };
  if (!(*plugin)->FunctionExists("export_entries_excel")) {
    close();
    return std::nullopt;
  }
  ExportInput input{.Currency = run.Currency, .TaxYear = run.FromDate.UTC().Year()};
  input.Entries.reserve(entries.size());
  for (const types::ReportEntry& e : entries) {
    input.Entries.push_back({.TxID = e.TxID,
                             .RecordType = e.RecordType,
                             .Ts = e.Ts.Format(global::kRFC3339),
                             .Asset = e.Asset,
                             .Amount = ToDouble(e.Amount),
                             .PnL = ToDouble(e.PnL),
                             .HoldingPeriod = e.HoldingPeriod,
                             .TaxCategory = e.TaxCategory,
                             .TaxableAmount = ToDouble(e.TaxableAmount),
                             .CostBasis = ToDouble(e.CostBasis),
                             .Proceeds = ToDouble(e.Proceeds),
                             .Details = e.Details});
  }
  auto out = (*plugin)->CallWithContext(call_ctx, "export_entries_excel", rec::ToJSON(input));
  close();
  if (out.error || out.exit_code != 0) {
    Log().Warnf("plugin export_entries_excel failed (exit=%d): %v", out.exit_code, out.error);
    return std::nullopt;
  }
  return std::move(out.output);
}

global::Result<std::string> TaxesApp::BuildGenericEntriesExcel(const std::vector<types::ReportEntry>& entries) {
  ScratchDir scratch("tax_xlsx_");
  if (scratch.path.empty()) return global::Errorf("create work folder: %s", std::strerror(errno));
  const std::string path = (scratch.path / "entries.xlsx").string();
  lxw_workbook_options opts{.constant_memory = LXW_FALSE, .tmpdir = const_cast<char*>(scratch.path.c_str())};
  std::unique_ptr<lxw_workbook, WorkbookCloser> wb(workbook_new_opt(path.c_str(), &opts));
  if (!wb) return global::Error::New("failed to create workbook");
  lxw_worksheet* ws = workbook_add_worksheet(wb.get(), "Entries");
  if (ws == nullptr) return global::Error::New("failed to add the sheet");
  lxw_format* bold = workbook_add_format(wb.get());
  if (bold != nullptr) format_set_bold(bold);
  static constexpr const char* kHeaders[] = {"Date",     "Tx-ID",    "Type",           "Asset",
                                             "Category", "Amount",   "Cost Basis Unit", "Cost Basis Total",
                                             "Proceeds", "PnL",      "Taxable Amount", "Days Held"};
  for (lxw_col_t col = 0; col < 12; ++col) worksheet_write_string(ws, 0, col, kHeaders[col], bold);
  lxw_format* number = nullptr;
  lxw_format* whole = nullptr;
  if (!entries.empty()) {
    number = workbook_add_format(wb.get());
    if (number != nullptr) format_set_num_format(number, "#,##0.################");
    whole = workbook_add_format(wb.get());
    if (whole != nullptr) format_set_num_format(whole, "0");
  }
  lxw_row_t row = 1;
  for (const types::ReportEntry& e : entries) {
    double unit = 0;
    if (!e.Amount.IsZero()) {
      auto q = e.CostBasis.Div(e.Amount);
      if (q.ok()) unit = ToDouble(*q);
    }
    worksheet_write_string(ws, row, 0, e.Ts.Format("2006-01-02 15:04:05").c_str(), nullptr);
    worksheet_write_string(ws, row, 1, e.TxID.c_str(), nullptr);
    worksheet_write_string(ws, row, 2, e.RecordType.c_str(), nullptr);
    worksheet_write_string(ws, row, 3, e.Asset.c_str(), nullptr);
    worksheet_write_string(ws, row, 4, e.TaxCategory.c_str(), nullptr);
    const double numbers[] = {ToDouble(e.Amount), unit, ToDouble(e.CostBasis), ToDouble(e.Proceeds),
                              ToDouble(e.PnL), ToDouble(e.TaxableAmount)};
    for (lxw_col_t i = 0; i < 6; ++i) worksheet_write_number(ws, row, 5 + i, numbers[i], number);
    worksheet_write_number(ws, row, 11, static_cast<double>(e.HoldingPeriod), whole);
    ++row;
  }
  worksheet_set_column(ws, 0, 0, 20, nullptr);
  worksheet_set_column(ws, 1, 1, 72, nullptr);
  worksheet_set_column(ws, 2, 11, 16, nullptr);
  worksheet_freeze_panes(ws, 1, 0);
  if (const lxw_error err = workbook_close(wb.release()); err != LXW_NO_ERROR) {
    return global::Errorf("write workbook: %s", lxw_strerror(err));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) return global::Error::New("read workbook back");
  return bytes.str();
}

}  // namespace taxes
