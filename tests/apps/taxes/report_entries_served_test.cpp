// A report run's entries, monthly summaries and XLSX export through the
// running server on SQLite and PostgreSQL: paging, sort keys and refused
// filters; the export job's card, its workbook as a spreadsheet program
// reads it (python3-openpyxl), the private file behind its link and the
// file's removal when the link expires.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "appcore/registry.hpp"
#include "apps/taxes/taxes.hpp"
#include "apps/taxes/types/records.hpp"
#include "bgjobs/bgjobs.hpp"
#include "db/store.hpp"
#include "served_fixture.hpp"
#include "support/wait_until.hpp"
#include "ttl/ttl.hpp"

namespace {

using namespace taxestest;
using nlohmann::json;
using taxes::types::ReportEntry;
using taxes::types::ReportRun;

class TaxesReportEntries : public TaxesServed {
 protected:
  ReportRun AddRun(std::uint64_t user, std::string monthly = "") {
    ReportRun r{.UserID = user, .PluginID = "not-installed", .Currency = "EUR", .Status = "done"};
    r.FromDate = global::Time::Date(2024, 1, 1, 0, 0, 0, 0, global::Location::UTC());
    r.MonthlySummary = std::move(monthly);
    r.Created = r.Updated = global::Time::Now();
    EXPECT_FALSE(store_.Insert(r));
    return r;
  }
  // Entry i of a run: amounts 1..n (so that text order and number order
  // differ from 10 on), times one hour apart in reverse, so that "ts"
  // ascending lists the last entry first.
  void AddEntries(const ReportRun& run, int n) {
    for (int i = 0; i < n; ++i) {
      ReportEntry e{.UserID = run.UserID, .ReportRunID = run.ID, .TxID = "e" + std::to_string(i)};
      e.Ts = global::Time::Date(2024, 3, 1, 0, 0, 0, 0, global::Location::UTC()).Add(std::chrono::hours(n - i));
      e.RecordType = "trade";
      e.Asset = "BTC";
      e.Amount = *taxes::types::Decimal::Parse(std::to_string(i + 1));
      e.CostBasis = *taxes::types::Decimal::Parse(std::to_string(100 - i));
      EXPECT_FALSE(store_.Insert(e));
    }
  }
  json Card(const std::string& id) {
    auto job = bgjobs::GetManager()->Get(id);
    if (!job.ok()) return nullptr;
    return json::parse(rec::ToJSON(*job));
  }
  // The export's card once it ended.
  json ExportCard(const std::string& id) {
    json card;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      card = Card(id);
      return card.is_object() && bgjobs::IsTerminal(card.value("status", ""));
    })) << card;
    return card;
  }
  // The file and registration behind a download link.
  std::optional<ttl::TtlDownload> Registered(const std::string& url) {
    auto row = db::MainDB().First<ttl::TtlDownload>("download_id = ?", {url.substr(std::string("/pubrest/dl/").size())});
    if (!row.ok()) return std::nullopt;
    return *row;
  }
  static json ReadXlsx(const std::string& file) {
    const std::string cmd = "/usr/bin/python3 '" TERMINAL_SOURCE_DIR "/tests/aichat/testdata/read_xlsx.py' '" +
                            file + "' 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return nullptr;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
    return json::parse(out, nullptr, false);
  }
};

TEST_P(TaxesReportEntries, EntriesArePagedSortedAndNeverFiltered) {
  const ReportRun run = AddRun(uid_);
  AddEntries(run, 25);
  const ReportRun theirs = AddRun(uid_ + 1);
  AddEntries(theirs, 2);
  struct Case {
    const char* name;
    json body;
    std::size_t entries;
    int page, page_size, total_pages;
    const char* first;  // txId of the first entry
  };
  const std::vector<Case> cases = {
      {"everything without paging", json::object(), 25, 0, 0, 0, "e24"},
      {"page size without page", {{"pageSize", 5}}, 25, 0, 0, 0, "e24"},
      {"page 0 size 0 is the first 10", {{"page", 0}, {"pageSize", 0}}, 10, 1, 10, 3, "e24"},
      {"the last page", {{"page", 3}, {"pageSize", 10}}, 5, 3, 10, 3, "e4"},
      {"past the end", {{"page", 4}, {"pageSize", 10}}, 0, 4, 10, 3, nullptr},
      {"amount down as numbers, lower case desc", {{"orderBy", "amount"}, {"orderDir", "desc"}}, 25, 0, 0, 0, "e24"},
      {"amount up", {{"orderBy", "amount"}}, 25, 0, 0, 0, "e0"},
      {"time down", {{"orderBy", "ts"}, {"orderDir", "DeSc"}}, 25, 0, 0, 0, "e0"},
      // cost basis over amount: 100/1 for e0 down to 76/25 for e24
      {"cost basis per unit up", {{"orderBy", "costBasisUnit"}, {"page", 1}, {"pageSize", 1}}, 1, 1, 1, 25, "e24"},
  };
  for (const Case& c : cases) {
    json body = c.body;
    body["reportRunId"] = run.ID;
    json r = Post("/reports/entries", body);
    ASSERT_EQ(r["result"], true) << c.name << ": " << r;
    const json& d = r["data"];
    EXPECT_EQ(d["entries"].size(), c.entries) << c.name;
    EXPECT_EQ(d["totalCount"], 25) << c.name;
    EXPECT_EQ(d["page"], c.page) << c.name;
    EXPECT_EQ(d["pageSize"], c.page_size) << c.name;
    EXPECT_EQ(d["totalPages"], c.total_pages) << c.name;
    if (c.first != nullptr && !d["entries"].empty()) EXPECT_EQ(d["entries"][0]["txId"], c.first) << c.name;
    for (const json& e : d["entries"]) EXPECT_EQ(e["reportRunId"], run.ID) << c.name;
  }
  const std::vector<json> refused = {
      {{"filterGroup", {{"filters", {{{"field", "asset"}, {"operator", "="}, {"value", "BTC"}}}}}}},
      {{"orderBy", "details"}},
  };
  for (json body : refused) {
    body["reportRunId"] = run.ID;
    json r = Post("/reports/entries", body);
    EXPECT_EQ(r["code"], 1000) << body;
    EXPECT_EQ(r["data"], "Failed to fetch report entries") << body;
  }
  for (const char* route : {"/reports/entries", "/reports/monthly-summaries", "/reports/entries/export"}) {
    json r = Post(route, {{"reportRunId", theirs.ID}});
    EXPECT_EQ(r["code"], 1018) << route;
    EXPECT_EQ(r["data"], "Report run not found") << route;
  }
}

TEST_P(TaxesReportEntries, MonthlySummariesAreTheStoredJSON) {
  const ReportRun with = AddRun(uid_, R"([{"month":"2024-03","title":"March","rows":[{"k":"1.50"}]}])");
  const ReportRun without = AddRun(uid_);
  EXPECT_EQ(Post("/reports/monthly-summaries", {{"reportRunId", with.ID}})["data"],
            json::parse(R"([{"month":"2024-03","title":"March","rows":[{"k":"1.50"}]}])"));
  EXPECT_EQ(Post("/reports/monthly-summaries", {{"reportRunId", without.ID}})["data"], json::array());
}

// A run whose plugin is gone gets the generic workbook.
TEST_P(TaxesReportEntries, TheExportMakesTheGenericWorkbookBehindAPrivateExpiringLink) {
  const ReportRun run = AddRun(uid_);
  AddEntries(run, 2);
  ReportEntry zero{.UserID = uid_, .ReportRunID = run.ID, .TxID = "gift", .HoldingPeriod = 400};
  zero.Ts = global::Time::Date(2024, 1, 2, 3, 4, 5, 0, global::Location::UTC());
  zero.CostBasis = *taxes::types::Decimal::Parse("12.5");
  zero.PnL = *taxes::types::Decimal::Parse("-0.000000000001");
  ASSERT_FALSE(store_.Insert(zero));

  json started = Post("/reports/entries/export", {{"reportRunId", run.ID}});
  ASSERT_EQ(started["result"], true) << started;
  const std::string job = started["data"]["jobId"];
  EXPECT_EQ(job.rfind("taxes:export:" + std::to_string(run.ID) + ":", 0), 0u) << job;
  const json card = ExportCard(job);
  ASSERT_EQ(card["status"], "completed") << card;
  EXPECT_EQ(card["description"], "Export ready — 3 entries");
  EXPECT_EQ(card["title"], "Exporting Report Entries");
  EXPECT_EQ(card["icon"], "database-export");
  EXPECT_EQ(card["persistent"], true);
  ASSERT_EQ(card["actions"].size(), 1u) << card;
  EXPECT_EQ(card["actions"][0]["action"], "download");
  const std::string url = card["actions"][0]["data"];
  auto reg = Registered(url);
  ASSERT_TRUE(reg) << url;
  EXPECT_EQ(reg->Name.rfind("tax_report_entries_run_" + std::to_string(run.ID) + "_", 0), 0u) << reg->Name;
  EXPECT_EQ(reg->Name.size(), std::string("tax_report_entries_run_") .size() + std::to_string(run.ID).size() +
                                  std::string("_20240101_000000.xlsx").size());
  struct stat file{}, dir{};
  ASSERT_EQ(::lstat(reg->Path.c_str(), &file), 0);
  ASSERT_EQ(::lstat(fs::path(reg->Path).parent_path().c_str(), &dir), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));

  auto got = RawClient(server_->Port()).Send("GET", url);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body.rfind("PK", 0), 0u);

  json book = ReadXlsx(reg->Path);
  ASSERT_TRUE(book.is_object()) << book;
  ASSERT_EQ(book["sheets"].size(), 1u);
  const json& sheet = book["sheets"][0];
  EXPECT_EQ(sheet["name"], "Entries");
  EXPECT_EQ(sheet["freeze"], "A2");
  const json& cells = sheet["cells"];
  const std::vector<std::string> headers = {"Date", "Tx-ID", "Type", "Asset", "Category", "Amount",
                                            "Cost Basis Unit", "Cost Basis Total", "Proceeds", "PnL",
                                            "Taxable Amount", "Days Held"};
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const std::string at = std::string(1, static_cast<char>('A' + i)) + "1";
    EXPECT_EQ(cells[at]["value"], headers[i]) << at;
    EXPECT_EQ(cells[at]["bold"], true) << at;
  }
  // Widths as set, plus the padding the writer adds for the cell margins.
  for (const auto& [col, width] : std::vector<std::pair<const char*, double>>{{"A", 20}, {"B", 72}, {"C", 16}}) {
    const double got = sheet["widths"].value(col, 0.0);
    EXPECT_TRUE(got >= width && got < width + 1) << col << " " << got;
  }
  // Row 2 is the oldest entry: the gift of zero amount.
  EXPECT_EQ(cells["A2"]["value"], "2024-01-02 03:04:05");
  EXPECT_EQ(cells["B2"]["value"], "gift");
  EXPECT_EQ(cells["F2"]["format"], "#,##0.################");
  EXPECT_EQ(cells["G2"]["value"], 0) << "no amount: no unit cost";
  EXPECT_EQ(cells["H2"]["value"], 12.5);
  EXPECT_EQ(cells["J2"]["value"], -1e-12);
  EXPECT_EQ(cells["K4"]["format"], "#,##0.################");
  EXPECT_EQ(cells["L2"]["value"], 400);
  EXPECT_EQ(cells["L2"]["format"], "0");
  // e1 (amount 2, cost 99) is row 3, e0 (amount 1, cost 100) row 4.
  EXPECT_EQ(cells["B3"]["value"], "e1");
  EXPECT_EQ(cells["G3"]["value"], 49.5);
  EXPECT_EQ(cells["G4"]["value"], 100);
  EXPECT_FALSE(cells.contains("A5"));

  // When the link expires the sweep deletes the file.
  ASSERT_TRUE(db::MainDB()
                  .Exec("UPDATE ttl_downloads SET ttl = ? WHERE id = ?",
                        {global::Time::Now().Add(-std::chrono::minutes(1)), reg->ID})
                  .ok());
  ttl::Default().Cleanup();
  EXPECT_FALSE(fs::exists(reg->Path));
  EXPECT_EQ(RawClient(server_->Port()).Send("GET", url).status, 404);
}

TEST_P(TaxesReportEntries, AnExportOfNoEntriesHasOnlyTheHeaderRow) {
  const ReportRun run = AddRun(uid_);
  AddEntries(run, 3);
  // Page 2 of 10 a page is past the three entries: nothing is exported.
  json started = Post("/reports/entries/export", {{"reportRunId", run.ID}, {"page", 2}, {"pageSize", 10}});
  ASSERT_EQ(started["result"], true) << started;
  const json card = ExportCard(started["data"]["jobId"]);
  ASSERT_EQ(card["status"], "completed") << card;
  EXPECT_EQ(card["description"], "Export ready — 0 entries");
  auto reg = Registered(card["actions"][0]["data"]);
  ASSERT_TRUE(reg);
  json book = ReadXlsx(reg->Path);
  const json& cells = book["sheets"][0]["cells"];
  EXPECT_EQ(cells.size(), 12u) << cells;
  EXPECT_EQ(cells["F1"]["value"], "Amount");
  EXPECT_FALSE(cells.contains("F2"));
}

// A cancel that reaches the job before it ended leaves the card cancelled
// and offers no file; one that comes too late finds no handler any more.
TEST_P(TaxesReportEntries, CancellingStopsTheExport) {
  const ReportRun run = AddRun(uid_);
  std::vector<ReportEntry> many;
  for (int i = 0; i < 3000; ++i) {
    many.push_back({.UserID = uid_, .ReportRunID = run.ID, .TxID = "m" + std::to_string(i)});
    many.back().Ts = global::Time::Date(2024, 1, 1, 0, 0, 0, 0, global::Location::UTC()).Add(std::chrono::seconds(i));
  }
  ASSERT_FALSE(store_.InsertMany(many));
  const std::int64_t links = *db::MainDB().Count<ttl::TtlDownload>();
  json started = Post("/reports/entries/export", {{"reportRunId", run.ID}});
  const std::string job = started["data"]["jobId"];
  const global::Error cancelled = bgjobs::GetManager()->TriggerAction(job, "cancel", "");
  const json card = ExportCard(job);
  if (!cancelled) {
    EXPECT_EQ(card["status"], "cancelled") << card;
    EXPECT_EQ(card["description"], "Cancelled by user");
    EXPECT_EQ(card["actions"], json::array());
    // The job stops at its next look: it never completes the card.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Card(job)["status"], "cancelled");
    EXPECT_EQ(*db::MainDB().Count<ttl::TtlDownload>(), links);
  } else {
    EXPECT_EQ(card["status"], "completed") << cancelled.Text();
  }
  // Other actions are ignored while the job runs.
  json again = Post("/reports/entries/export", {{"reportRunId", run.ID}});
  const std::string next = again["data"]["jobId"];
  (void)bgjobs::GetManager()->TriggerAction(next, "pause", "");
  EXPECT_EQ(ExportCard(next)["status"], "completed");
}

// A plugin's own workbook is the file when its export_entries_excel
// answers; an export that fails, that loops past its deadline (cut to
// 500 ms here) or that is missing gives the generic workbook.
TEST_P(TaxesReportEntries, ThePluginsOwnWorkbookIsUsedWhenItHasOne) {
  auto app = std::dynamic_pointer_cast<taxes::TaxesApp>(apps::Get()->Find("brimel_taxes"));
  ASSERT_NE(app, nullptr);
  app->SetPluginDeadlines(std::chrono::minutes(10), std::chrono::milliseconds(500));
  struct Case {
    const char* built;
    const char* plugin;
    bool own;
  };
  const std::vector<Case> cases = {
      {"taxes_report_m3", "taxreport-own", true},
      {"taxes_report_m4", "taxreport-badexport", false},
      {"taxes_report_m5", "taxreport-slowexport", false},
      {"taxes_report_m0", "taxreport", false},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(Install(c.built));
    ReportRun run = AddRun(uid_);
    ASSERT_TRUE(store_.Exec("UPDATE taxes_report_run SET plugin_id = ? WHERE id = ?", {c.plugin, run.ID}).ok());
    ReportEntry e{.UserID = uid_, .ReportRunID = run.ID, .TxID = "s1", .RecordType = "sale", .HoldingPeriod = 50,
                  .TaxCategory = "private", .Details = "{\"m\":1}"};
    e.Ts = global::Time::Date(2024, 3, 1, 9, 30, 0, 123000000, global::Location::UTC());
    e.Asset = "BTC";
    e.Amount = *taxes::types::Decimal::Parse("0.1");
    e.PnL = *taxes::types::Decimal::Parse("-2.5");
    e.TaxableAmount = *taxes::types::Decimal::Parse("3");
    e.CostBasis = *taxes::types::Decimal::Parse("75");
    e.Proceeds = *taxes::types::Decimal::Parse("150.25");
    e.Fees = *taxes::types::Decimal::Parse("9");
    ASSERT_FALSE(store_.Insert(e));
    const auto start = std::chrono::steady_clock::now();
    json started = Post("/reports/entries/export", {{"reportRunId", run.ID}});
    ASSERT_EQ(started["result"], true) << started;
    const json card = ExportCard(started["data"]["jobId"]);
    ASSERT_EQ(card["status"], "completed") << c.plugin << ": " << card;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.plugin;
    auto reg = Registered(card["actions"][0]["data"]);
    ASSERT_TRUE(reg) << c.plugin;
    std::ifstream in(reg->Path, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string prefix = "OWN-WORKBOOK:";
    if (!c.own) {
      EXPECT_EQ(file.rfind("PK", 0), 0u) << c.plugin << ": the generic workbook";
      EXPECT_EQ(ReadXlsx(reg->Path)["sheets"][0]["cells"]["B2"]["value"], "s1") << c.plugin;
      continue;
    }
    ASSERT_EQ(file.rfind(prefix, 0), 0u) << file.substr(0, 200);
    // The input as the plugin got it: keys in order, decimals as numbers,
    // whole seconds, no fees.
    auto input = nlohmann::ordered_json::parse(file.substr(prefix.size()), nullptr, false);
    ASSERT_FALSE(input.is_discarded()) << file;
    EXPECT_EQ(input["currency"], "EUR");
    EXPECT_EQ(input["taxYear"], 2024);
    ASSERT_EQ(input["entries"].size(), 1u);
    const auto& got = input["entries"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : got.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"txId", "recordType", "ts", "asset", "amount", "pnl", "holdingPeriod",
                                              "taxCategory", "taxableAmount", "costBasis", "proceeds", "details"}));
    EXPECT_EQ(got["ts"], "2024-03-01T09:30:00Z");
    EXPECT_TRUE(got["amount"].is_number_float());
    EXPECT_EQ(got["amount"].get<double>(), 0.1);
    EXPECT_EQ(got["pnl"].get<double>(), -2.5);
    EXPECT_EQ(got["proceeds"].get<double>(), 150.25);
    EXPECT_EQ(got["costBasis"].get<double>(), 75);
    EXPECT_EQ(got["holdingPeriod"], 50);
    EXPECT_EQ(got["details"], "{\"m\":1}");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, TaxesReportEntries, ::testing::Values(db::Dialect::kSQLite, db::Dialect::kPostgres),
                         [](const auto& info) { return std::string(db::DialectName(info.param)); });

}  // namespace
