// A write_excel call of 10,000 rows in 6 formatted columns (from the JSON
// input to the registered download) against libxlsxwriter writing the same
// cells, styles and file directly. Goal: the tool costs at most 1.5x.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <filesystem>
#include <memory>
#include <string>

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

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 10000;

struct Day {
  int year, month, day;
};
Day DayOf(int i) { return {2020 + i % 5, 1 + i % 12, 1 + i % 28}; }

// The model's input: date, text, currency, percent, number, integer.
std::string Input() {
  json::Value rows = json::Value::array();
  for (int i = 0; i < kRows; ++i) {
    const Day d = DayOf(i);
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.year, d.month, d.day);
    rows.push_back(json::Value::array(
        {date, "Asset " + std::to_string(i % 97), 1000.25 + i, (i % 100) / 100.0, i * 1.5, i}));
  }
  json::Value columns = json::Value::array();
  for (const char* f : {"date", "", "currency", "percent", "number", "integer"}) {
    json::Value c = {{"header", std::string("Column ") + f}, {"width", 14}};
    if (*f != 0) c["format"] = f;
    columns.push_back(c);
  }
  json::Value sheet = {{"name", "Trades"}, {"columns", columns}, {"rows", rows}};
  return json::Value{{"filename", "bench.xlsx"}, {"sheets", json::Value::array({sheet})}}.dump();
}

struct Env {
  fs::path dir = fs::temp_directory_path() / ("terminal-xlsx-bench-" + std::to_string(::getpid()));
  db::DB h;
  clk::Fake still{clk::FromUnix(1'760'000'000)};
  concurrency::Executor executor{still};
  web::App app;
  std::unique_ptr<ttl::Downloads> downloads;
  std::string input = Input();

  Env() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    files::SetAppDataBaseDir((dir / "data").string());
    auto opened = db::Open({.dialect = db::Dialect::kSQLite,
                            .dsn = (dir / "main.db").string() + std::string(db::kSQLiteParams)});
    if (!opened.ok()) std::abort();
    h = *opened;
    downloads = std::make_unique<ttl::Downloads>(h, clk::Default());
    // Creates the table; the sweeps wait on a clock that never moves.
    web::RouteGroup pubrest = app.Group("/pubrest");
    downloads->RegisterRoutes(pubrest, executor);
  }
  ~Env() {
    executor.Stop();
    h.Close();
    fs::remove_all(dir);
  }

  void ClearExports() const { fs::remove_all(dir / "data" / "aichat" / "exports"); }
};

// Destroyed at exit, taking its directory along.
Env& Shared() {
  static Env env;
  return env;
}

void BM_WriteExcelTool(benchmark::State& state) {
  Env& env = Shared();
  auto tool = aichat::WriteExcelTool({.downloads = env.downloads.get()});
  for (auto _ : state) {
    auto res = tool.Execute(context::Background(), 1, 0, env.input);
    if (!res.ok()) {
      state.SkipWithError(res.error().Text().c_str());
      break;
    }
    state.PauseTiming();
    env.ClearExports();
    state.ResumeTiming();
  }
}

void BM_LibxlsxwriterDirect(benchmark::State& state) {
  Env& env = Shared();
  const std::string path = (env.dir / "direct.xlsx").string();
  for (auto _ : state) {
    lxw_workbook* wb = workbook_new(path.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "Trades");
    lxw_format* header = workbook_add_format(wb);
    format_set_bold(header);
    format_set_font_color(header, 0xFFFFFF);
    format_set_font_size(header, 11);
    format_set_pattern(header, LXW_PATTERN_SOLID);
    format_set_bg_color(header, 0x4472C4);
    format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);
    lxw_format* date = workbook_add_format(wb);
    format_set_num_format(date, "DD.MM.YYYY");
    lxw_format* currency = workbook_add_format(wb);
    format_set_num_format(currency, "#,##0.00\\ \"€\"");
    lxw_format* percent = workbook_add_format(wb);
    format_set_num_format_index(percent, 10);
    lxw_format* number = workbook_add_format(wb);
    format_set_num_format_index(number, 4);
    lxw_format* integer = workbook_add_format(wb);
    format_set_num_format_index(integer, 3);
    const char* headers[] = {"Column date", "Column ", "Column currency", "Column percent", "Column number",
                             "Column integer"};
    for (lxw_col_t c = 0; c < 6; ++c) {
      worksheet_write_string(ws, 0, c, headers[c], header);
      worksheet_set_column(ws, c, c, 14, nullptr);
    }
    for (int i = 0; i < kRows; ++i) {
      const auto r = static_cast<lxw_row_t>(i + 1);
      const Day d = DayOf(i);
      lxw_datetime dt{.year = d.year, .month = d.month, .day = d.day, .hour = 0, .min = 0, .sec = 0};
      worksheet_write_datetime(ws, r, 0, &dt, date);
      worksheet_write_string(ws, r, 1, ("Asset " + std::to_string(i % 97)).c_str(), nullptr);
      worksheet_write_number(ws, r, 2, 1000.25 + i, currency);
      worksheet_write_number(ws, r, 3, (i % 100) / 100.0, percent);
      worksheet_write_number(ws, r, 4, i * 1.5, number);
      worksheet_write_number(ws, r, 5, i, integer);
    }
    if (workbook_close(wb) != LXW_NO_ERROR) {
      state.SkipWithError("workbook_close failed");
      break;
    }
    state.PauseTiming();
    fs::remove(path);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_WriteExcelTool)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibxlsxwriterDirect)->Unit(benchmark::kMillisecond);

}  // namespace
