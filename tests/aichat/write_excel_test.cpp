// The write_excel tool: workbooks read back with openpyxl (Debian's
// python3-openpyxl), the export file and its expiring download link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "aichat/write_excel.hpp"
#include "clk/clock.hpp"
#include "concurrency/executor.hpp"
#include "context/context.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "files/files.hpp"
#include "global/json.hpp"
#include "ttl/ttl.hpp"
#include "web/app.hpp"
#include "web/test_client.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kStartUnix = 1'760'000'000;

class WriteExcelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("terminal-xlsx-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    files::SetAppDataBaseDir((dir_ / "data").string());
    auto h = db::Open({.dialect = db::Dialect::kSQLite,
                       .dsn = (dir_ / "main.db").string() + std::string(db::kSQLiteParams)});
    ASSERT_TRUE(h.ok()) << h.error().Text();
    h_ = *h;
    downloads_ = std::make_unique<ttl::Downloads>(h_, clock_);
    web::RouteGroup pubrest = app_.Group("/pubrest");
    downloads_->RegisterRoutes(pubrest, executor_);
  }
  void TearDown() override {
    executor_.Stop();
    if (h_) h_.Close();
    files::SetAppDataBaseDir("");
    fs::remove_all(dir_);
  }

  fs::path Exports() const { return dir_ / "data" / "aichat" / "exports"; }

  global::Result<std::string> Call(std::string_view input, const ttl::Downloads* downloads = nullptr) {
    auto tool = aichat::WriteExcelTool({.downloads = downloads ? downloads : downloads_.get(), .clock = &clock_});
    return tool.Execute(context::Background(), 7, 0, input);
  }

  // The download ID of a success text, after checking the text's shape.
  static std::string LinkID(const std::string& text, const std::string& filename) {
    static const std::regex re(
        "Excel file created successfully\\.\n\nFilename: (.*)\nDownload link \\(valid for 3 days\\): "
        "/pubrest/dl/([A-Za-z0-9]{32})\n\nPresent the download to the user as a Markdown link exactly like "
        "this: \\[📥 (.*)\\]\\(/pubrest/dl/([A-Za-z0-9]{32})\\)");
    std::smatch m;
    if (!std::regex_match(text, m, re)) {
      ADD_FAILURE() << "unexpected text: " << text;
      return "";
    }
    EXPECT_EQ(m[1], filename);
    EXPECT_EQ(m[3], filename);
    EXPECT_EQ(m[2], m[4]);
    return m[2];
  }

  // Names of the files in the export directory.
  std::vector<std::string> ExportFiles() const {
    std::vector<std::string> out;
    if (!fs::exists(Exports())) return out;
    for (const auto& e : fs::directory_iterator(Exports())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // What openpyxl reads from the workbook.
  static json::Value Read(const fs::path& file) {
    const std::string cmd = "/usr/bin/python3 '" TERMINAL_SOURCE_DIR "/tests/aichat/testdata/read_xlsx.py' '" +
                            file.string() + "' 2>&1";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return {};
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int rc = ::pclose(p);
    EXPECT_EQ(rc, 0) << out;
    auto v = json::Value::parse(out, nullptr, false);
    EXPECT_FALSE(v.is_discarded()) << out;
    return v;
  }

  static std::string Ms() { return std::to_string(kStartUnix * 1000); }

  fs::path dir_;
  clk::Fake clock_{clk::FromUnix(kStartUnix)};
  concurrency::Executor executor_{clock_};
  db::DB h_;
  web::App app_;
  web::TestClient client_{app_};
  std::unique_ptr<ttl::Downloads> downloads_;
};

json::Value Header(const std::string& text) {
  return {{"value", text}, {"format", "General"}, {"bold", true},          {"fontColor", "FFFFFFFF"},
          {"fontSize", 11.0}, {"fill", "solid"},  {"fillColor", "FF4472C4"}, {"vertical", "center"}};
}
json::Value Cell(const json::Value& value, const std::string& format = "General") {
  return {{"value", value}, {"format", format}};
}

constexpr const char* kCurrency = "#,##0.00\\ \"€\"";

TEST_F(WriteExcelTest, TheDescriptionsExampleGivesItsWorkbookAndALinkThatEndsAfter72Hours) {
  const std::string description = aichat::WriteExcelTool().Description;
  const auto at = description.find("Example call:\n");
  ASSERT_NE(at, std::string::npos);
  const std::string example = description.substr(at + std::string("Example call:\n").size());

  auto res = Call(example);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  const std::string id = LinkID(*res, "revenue.xlsx");

  const fs::path file = Exports() / (Ms() + "_revenue.xlsx");
  ASSERT_EQ(ExportFiles(), std::vector<std::string>{file.filename().string()});
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const json::Value got = Read(file);
  ASSERT_EQ(got["sheets"].size(), 1u) << got.dump();
  const json::Value& s = got["sheets"][0];
  EXPECT_EQ(s["name"], "Overview");
  const json::Value want_cells = {
      {"A1", Header("Month")},
      {"B1", Header("Revenue")},
      {"C1", Header("Count")},
      {"A2", Cell("January")},
      {"B2", Cell(12500.5, kCurrency)},
      {"C2", Cell(42, "#,##0")},
      {"A3", Cell("February")},
      {"B3", Cell(9800, kCurrency)},
      {"C3", Cell(35, "#,##0")},
      {"A4", Cell("March")},
      {"B4", Cell(14200.75, kCurrency)},
      {"C4", Cell(51, "#,##0")},
      {"B5", Cell("=SUM(B2:B4)", kCurrency)},
      {"C5", Cell("=SUM(C2:C4)", "#,##0")},
  };
  EXPECT_EQ(s["cells"], want_cells) << s["cells"].dump(1);
  // Stored as Excel keeps a width of N characters: N plus the cell padding.
  EXPECT_EQ(s["widths"], (json::Value{{"A", 14.7109375}, {"B", 15.7109375}, {"C", 10.7109375}}))
      << s["widths"].dump();
  EXPECT_EQ(s["freeze"], "A2");
  EXPECT_EQ(s["filter"], "A1:C1");
  const json::Value want_chart = {
      {"kind", "BarChart"},
      {"barDir", "col"},
      {"grouping", "clustered"},
      {"title", {"Revenue per Month"}},
      {"anchor", "E1"},
      {"series", json::Value::array({{{"name", "Overview!$B$1"},
                                      {"categories", "Overview!$A$2:$A$4"},
                                      {"values", "Overview!$B$2:$B$4"},
                                      {"cached", {12500.5, 9800.0, 14200.75}}}})},
  };
  EXPECT_EQ(s["charts"], json::Value::array({want_chart})) << s["charts"].dump(1);

  // The link serves the file until its 72 hours are over; the sweep then
  // removes the file too.
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  clock_.Advance(std::chrono::hours(72) - std::chrono::seconds(1));
  executor_.WaitIdle();
  auto ok = client_.Get("/pubrest/dl/" + id);
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body == bytes) << "served " << ok.body.size() << " bytes of " << bytes.size();
  EXPECT_EQ(ok.Header("Content-Disposition"), "attachment; filename=\"revenue.xlsx\"; filename*=UTF-8''revenue.xlsx");

  clock_.Advance(std::chrono::seconds(2));
  executor_.WaitIdle();
  EXPECT_EQ(client_.Get("/pubrest/dl/" + id).status, 404);
  clock_.Advance(std::chrono::minutes(1));
  executor_.WaitIdle();
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(WriteExcelTest, TypedCellsSumRowsChartsAndSheetNamesReadBackAsAsked) {
  const std::string input = R"j({"filename":"report","sheets":[
    {"name":"Q1 'A' total","columns":[{"header":"Day","format":"date"},{"header":"Amount","format":"number"},
       {"header":"Share","format":"percent"}],
     "rows":[["2024-03-31",10,0.25,"dropped"],["31/03/2024",20.5],["2023-02-29",true,null],[]],
     "sumColumns":[1,3,-1],
     "chart":{"type":"radar","categoryColumn":0,"valueColumns":[1,7,2]}},
    {"name":"","columns":[{"header":"A"},{"header":"B","format":"sideways"}],"rows":[],"sumColumns":[0],
     "chart":{"type":"line","categoryColumn":0,"valueColumns":[2,-1]}},
    {"name":"Sheet1","columns":[{"header":"X"}],"rows":[["x"]],
     "chart":{"type":"pie","title":"","categoryColumn":0,"valueColumns":[0],"position":"b7"}}
  ]})j";
  auto res = Call(input);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  LinkID(*res, "report.xlsx");
  const fs::path file = Exports() / (Ms() + "_report.xlsx");
  ASSERT_EQ(ExportFiles(), std::vector<std::string>{file.filename().string()});

  const json::Value got = Read(file);
  ASSERT_EQ(got["sheets"].size(), 3u) << got.dump();

  const json::Value& q1 = got["sheets"][0];
  EXPECT_EQ(q1["name"], "Q1 'A' total");
  const json::Value want_q1 = {
      {"A1", Header("Day")},
      {"B1", Header("Amount")},
      {"C1", Header("Share")},
      {"A2", Cell("2024-03-31", "DD.MM.YYYY")},  // a date shown as 31.03.2024
      {"B2", Cell(10, "#,##0.00")},
      {"C2", Cell(0.25, "0.00%")},
      {"A3", Cell("31/03/2024", "DD.MM.YYYY")},  // not such a date: the text
      {"B3", Cell(20.5, "#,##0.00")},
      {"C3", Cell(nullptr, "0.00%")},            // missing value, styled
      {"A4", Cell("2023-02-29", "DD.MM.YYYY")},  // no such day: the text
      {"B4", Cell(true, "#,##0.00")},
      {"C4", Cell(nullptr, "0.00%")},
      {"A5", Cell(nullptr, "DD.MM.YYYY")},  // an empty row keeps its styles
      {"B5", Cell(nullptr, "#,##0.00")},
      {"C5", Cell(nullptr, "0.00%")},
      {"B6", Cell("=SUM(B2:B5)", "#,##0.00")},
  };
  EXPECT_EQ(q1["cells"], want_q1) << q1["cells"].dump(1);
  EXPECT_EQ(q1["freeze"], nullptr);
  EXPECT_EQ(q1["filter"], nullptr);
  const json::Value want_q1_chart = {
      {"kind", "BarChart"},
      {"barDir", "col"},
      {"grouping", "clustered"},
      {"title", {"None"}},  // one empty run
      {"anchor", "E2"},
      {"series", json::Value::array({
                     {{"name", "'Q1 ''A'' total'!$B$1"},
                      {"categories", "'Q1 ''A'' total'!$A$2:$A$5"},
                      {"values", "'Q1 ''A'' total'!$B$2:$B$5"},
                      {"cached", {10.0, 20.5, 0.0, 0.0}}},
                     {{"name", "'Q1 ''A'' total'!$C$1"},
                      {"categories", "'Q1 ''A'' total'!$A$2:$A$5"},
                      {"values", "'Q1 ''A'' total'!$C$2:$C$5"},
                      {"cached", {0.25, 0.0, 0.0, 0.0}}},
                 })},
  };
  EXPECT_EQ(q1["charts"], json::Value::array({want_q1_chart})) << q1["charts"].dump(1);

  // No rows: no sum row; no value column in range: no chart; a format
  // outside the table styles nothing.
  const json::Value& unnamed = got["sheets"][1];
  EXPECT_EQ(unnamed["name"], "Sheet");
  EXPECT_EQ(unnamed["cells"], (json::Value{{"A1", Header("A")}, {"B1", Header("B")}})) << unnamed["cells"].dump(1);
  EXPECT_EQ(unnamed["charts"], json::Value::array());

  const json::Value& sheet1 = got["sheets"][2];
  EXPECT_EQ(sheet1["name"], "Sheet1");
  EXPECT_EQ(sheet1["cells"], (json::Value{{"A1", Header("X")}, {"A2", Cell("x")}}));
  ASSERT_EQ(sheet1["charts"].size(), 1u);
  EXPECT_EQ(sheet1["charts"][0]["kind"], "PieChart");
  EXPECT_EQ(sheet1["charts"][0]["anchor"], "B7");
  EXPECT_EQ(sheet1["charts"][0]["series"][0]["values"], "Sheet1!$A$2:$A$2");
}

TEST_F(WriteExcelTest, ChartKindsAndReferencesFollowTheTable) {
  struct Case {
    std::string type;
    std::string kind;
    json::Value bar_dir;
    json::Value grouping;
  };
  const std::vector<Case> cases = {
      {"bar", "BarChart", "bar", "clustered"},   {"barStacked", "BarChart", "bar", "stacked"},
      {"col", "BarChart", "col", "clustered"},   {"colStacked", "BarChart", "col", "stacked"},
      {"line", "LineChart", nullptr, "standard"}, {"pie", "PieChart", nullptr, nullptr},
      {"doughnut", "DoughnutChart", nullptr, nullptr}, {"area", "AreaChart", nullptr, "standard"},
      {"", "BarChart", "col", "clustered"},
  };
  // One workbook, one sheet per kind; sheet names that a formula would
  // misread are quoted too.
  json::Value sheets = json::Value::array();
  const std::vector<std::string> names = {"Plain", "A1", "2024", "Q-1", "R1C1", "It's", "x!y", "Cost_2.0", "B C"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    sheets.push_back({{"name", names[i]},
                      {"columns", {{{"header", "k"}}, {{"header", "v"}}}},
                      {"rows", json::Value::parse(R"([["a", 1], ["b", 2]])")},
                      {"chart", {{"type", cases[i].type}, {"title", "T"}, {"categoryColumn", 0}, {"valueColumns", {1}}}}});
  }
  auto res = Call(json::Value{{"filename", "kinds.xlsx"}, {"sheets", sheets}}.dump());
  ASSERT_TRUE(res.ok()) << res.error().Text();
  const json::Value got = Read(Exports() / (Ms() + "_kinds.xlsx"));
  ASSERT_EQ(got["sheets"].size(), cases.size()) << got.dump();
  const std::vector<std::string> refs = {"Plain", "'A1'", "'2024'", "'Q-1'", "'R1C1'", "'It''s'", "'x!y'", "Cost_2.0", "'B C'"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].type + " on " + names[i]);
    EXPECT_EQ(aichat::ExcelSheetReference(names[i]), refs[i]);
    const json::Value& c = got["sheets"][i]["charts"][0];
    EXPECT_EQ(c["kind"], cases[i].kind);
    EXPECT_EQ(c.value("barDir", json::Value()), cases[i].bar_dir);
    if (!cases[i].grouping.is_null()) {
      EXPECT_EQ(c["grouping"], cases[i].grouping);
    }
    EXPECT_EQ(c["title"], json::Value::array({"T"}));
    EXPECT_EQ(c["anchor"], "D2");
    EXPECT_EQ(c["series"][0]["values"], refs[i] + "!$B$2:$B$3");
    EXPECT_EQ(c["series"][0]["categories"], refs[i] + "!$A$2:$A$3");
    // Values shown before recalculation come from the named sheet.
    EXPECT_EQ(c["series"][0]["cached"], json::Value::array({1.0, 2.0}));
  }
}

TEST_F(WriteExcelTest, FileNamesGetTheExtensionAndLoseTheirDirectories) {
  struct Case {
    std::string given, offered;
  };
  const std::vector<Case> cases = {
      {"report", "report.xlsx"},
      {"report.xlsx", "report.xlsx"},
      {"report.XLSX", "report.XLSX.xlsx"},
      {"../../etc/passwd", "passwd.xlsx"},
      {"/tmp/out/x.xlsx", "x.xlsx"},
      {"Bericht März", "Bericht März.xlsx"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].given);
    clock_.Advance(std::chrono::milliseconds(1));
    const std::string ms = std::to_string(kStartUnix * 1000 + static_cast<std::int64_t>(i) + 1);
    json::Value in = {{"filename", cases[i].given}, {"sheets", {{{"name", "S"}, {"columns", {{{"header", "h"}}}}, {"rows", json::Value::array()}}}}};
    auto res = Call(in.dump());
    ASSERT_TRUE(res.ok()) << res.error().Text();
    LinkID(*res, cases[i].offered);
    EXPECT_TRUE(fs::is_regular_file(Exports() / (ms + "_" + cases[i].offered)));
  }
  EXPECT_EQ(ExportFiles().size(), cases.size());
}

TEST_F(WriteExcelTest, FailuresNameTheirCauseAndLeaveNoFile) {
  struct Case {
    std::string name, input, want;  // want: the whole text, or its start when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", "invalid parameters: ..."},
      {"wrong type", R"({"filename":"a","sheets":{}})", "invalid parameters: ..."},
      {"row that is no list", R"({"filename":"a","sheets":[{"name":"S","columns":[],"rows":[[1],2]}]})",
       "invalid parameters: ..."},
      {"no file name", R"({"sheets":[{"name":"S","columns":[],"rows":[]}]})", "filename is required"},
      {"NUL in the file name", R"({"filename":"a\u0000.xlsx","sheets":[{"name":"S","columns":[],"rows":[]}]})",
       "filename must not contain NUL characters"},
      {"no sheets", R"({"filename":"a","sheets":[]})", "at least one sheet is required"},
      {"repeated sheet",
       R"({"filename":"a","sheets":[{"name":"S","columns":[],"rows":[]},{"name":"S","columns":[],"rows":[]}]})",
       "error writing sheet \"S\": ..."},
      {"two unnamed sheets",
       R"({"filename":"a","sheets":[{"name":"","columns":[],"rows":[]},{"columns":[],"rows":[]}]})",
       "error writing sheet \"\": ..."},
      {"sheet name ending in an apostrophe", R"({"filename":"a","sheets":[{"name":"Q1 'A'","columns":[],"rows":[]}]})",
       "error writing sheet \"Q1 'A'\": Worksheet name cannot start or end with an apostrophe."},
      {"sheet name with a slash", R"({"filename":"a","sheets":[{"name":"a/b","columns":[],"rows":[]}]})",
       "error writing sheet \"a/b\": ..."},
      {"chart position that is no cell",
       R"({"filename":"a","sheets":[{"name":"S","columns":[{"header":"h"}],"rows":[[1]],)"
       R"("chart":{"type":"col","categoryColumn":0,"valueColumns":[0],"position":"E0"}}]})",
       "error writing sheet \"S\": invalid chart position \"E0\""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto res = Call(tc.input);
    ASSERT_FALSE(res.ok());
    const std::string text = res.error().Text();
    if (tc.want.ends_with("...")) {
      const std::string prefix = tc.want.substr(0, tc.want.size() - 3);
      EXPECT_TRUE(text.starts_with(prefix) && text.size() > prefix.size()) << text;
    } else {
      EXPECT_EQ(text, tc.want);
    }
  }
  EXPECT_EQ(ExportFiles(), std::vector<std::string>{});
}

TEST_F(WriteExcelTest, CallsAtTheSameTimeEachWriteTheirOwnWorkbook) {
  constexpr int kCalls = 8;
  std::vector<std::thread> threads;
  std::vector<std::string> errors(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      json::Value rows = json::Value::array();
      for (int r = 0; r < 500; ++r) rows.push_back(json::Value::array({i, r}));
      json::Value in = {{"filename", "part" + std::to_string(i)},
                        {"sheets", {{{"name", "S" + std::to_string(i)},
                                     {"columns", {{{"header", "call"}}, {{"header", "row"}}}},
                                     {"rows", rows},
                                     {"sumColumns", {0}}}}}};
      auto res = Call(in.dump());
      if (!res.ok()) errors[i] = res.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(errors[i], "");
    const json::Value got = Read(Exports() / (Ms() + "_part" + std::to_string(i) + ".xlsx"));
    ASSERT_EQ(got["sheets"].size(), 1u);
    const json::Value& s = got["sheets"][0];
    EXPECT_EQ(s["name"], "S" + std::to_string(i));
    EXPECT_EQ(s["cells"].size(), 2u + 2u * 500u + 1u);
    EXPECT_EQ(s["cells"]["A2"]["value"], i);
    EXPECT_EQ(s["cells"]["B501"]["value"], 499);
    EXPECT_EQ(s["cells"]["A502"]["value"], "=SUM(A2:A501)");
  }
  EXPECT_EQ(ExportFiles().size(), static_cast<std::size_t>(kCalls));
}

TEST_F(WriteExcelTest, ADownloadThatCannotBeRegisteredTakesItsFileAlong) {
  // A registry on a database without its table refuses the registration.
  auto other = db::Open({.dialect = db::Dialect::kSQLite,
                         .dsn = (dir_ / "empty.db").string() + std::string(db::kSQLiteParams)});
  ASSERT_TRUE(other.ok()) << other.error().Text();
  const ttl::Downloads unprepared(*other, clock_);
  auto res = Call(R"({"filename":"a","sheets":[{"name":"S","columns":[{"header":"h"}],"rows":[[1]]}]})", &unprepared);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Text().starts_with("failed to register download: ")) << res.error().Text();
  EXPECT_EQ(ExportFiles(), std::vector<std::string>{});
  other->Close();
}

TEST_F(WriteExcelTest, AnExportDirectoryThatCannotBeMadeFailsTheCall) {
  fs::create_directories(dir_ / "data" / "aichat");
  std::ofstream(Exports()) << "a file where the directory belongs";
  auto res = Call(R"({"filename":"a","sheets":[{"name":"S","columns":[],"rows":[]}]})");
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(res.error().Text().starts_with("failed to create export directory: ")) << res.error().Text();
}

TEST(ExcelCellName, NamesColumnsByLettersAndRowsFromOne) {
  struct Case {
    int column, row;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, 0, "A1"},    {25, 0, "Z1"},      {26, 9, "AA10"},  {51, 1, "AZ2"},   {52, 1, "BA2"},
      {701, 0, "ZZ1"}, {702, 0, "AAA1"},   {16383, 1048575, "XFD1048576"}, {16384, 0, ""}, {-1, 0, ""},
      {0, -1, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.column) + "," + std::to_string(tc.row));
    EXPECT_EQ(aichat::ExcelCellName(tc.column, tc.row), tc.want);
  }
}

TEST(ExcelSheetReference, QuotesNamesAFormulaWouldMisreadAndDoublesApostrophes) {
  struct Case {
    std::string name, want;
  };
  const std::vector<Case> cases = {
      {"Overview", "Overview"}, {"Q1 'A'", "'Q1 ''A'''"}, {"it's", "'it''s'"}, {"a!b", "'a!b'"},
      {"XFD1", "'XFD1'"},       {"XFE1", "XFE1"},         {"RC", "'RC'"},       {"Rate", "Rate"},
      {"_x.1", "_x.1"},         {"1st", "'1st'"},         {"Ü", "'Ü'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(aichat::ExcelSheetReference(tc.name), tc.want);
  }
}

}  // namespace
