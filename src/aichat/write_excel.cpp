#include "aichat/write_excel.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "clk/clock.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "ttl/ttl.hpp"

namespace aichat {
namespace {

constexpr int kMaxColumns = 16384;  // A .. XFD
constexpr std::uint32_t kMaxRows = 1048576;

constexpr std::string_view kUIDescription =
    "Create an Excel (.xlsx) file with structured data and return a download link.";

constexpr std::string_view kDescription =
    "Create an Excel (.xlsx) file with structured data and return a download link.\n\n"
    "ALWAYS include a top-level \"title\" argument: a short summary of what this export does for the user, e.g. "
    "\"Export tax report 2024\" or \"Export trades by asset\".\n\n"
    "Features:\n"
    "- Multiple sheets per file\n"
    "- Typed values: strings, numbers, booleans, dates (ISO8601 string with format \"date\")\n"
    "- Column formats: \"currency\" (#,##0.00 €), \"percent\" (0.00%), \"date\" (DD.MM.YYYY), "
    "\"number\" (#,##0.00), \"integer\" (#,##0)\n"
    "- Bold header row with background color (applied automatically)\n"
    "- Auto-filter on header row (set autoFilter: true)\n"
    "- Frozen header row (set freezeHeader: true)\n"
    "- SUM formula row (list column indices in sumColumns, 0-based)\n"
    "- Chart per sheet (bar, barStacked, col, colStacked, line, pie, doughnut, area)\n\n"
    "Chart: reference columns by index. categoryColumn is the X-axis labels, valueColumns are the Y-axis data "
    "series.\n\n"
    "Example call:\n"
    R"j({"title":"Export revenue per month","filename":"revenue.xlsx","sheets":[{"name":"Overview",)j"
    R"j("freezeHeader":true,"autoFilter":true,"columns":[{"header":"Month","width":14},)j"
    R"j({"header":"Revenue","width":15,"format":"currency"},{"header":"Count","width":10,"format":"integer"}],)j"
    R"j("rows":[["January",12500.5,42],["February",9800,35],["March",14200.75,51]],"sumColumns":[1,2],)j"
    R"j("chart":{"type":"col","title":"Revenue per Month","categoryColumn":0,"valueColumns":[1],"position":"E1"}}]})j";

constexpr std::string_view kInputSchema =
    R"j({"type":"object","properties":{)j"
    R"j("title":{"type":"string","description":"Short summary for the user, e.g. 'Export tax report 2024'"},)j"
    R"j("filename":{"type":"string","description":"Output filename (must end in .xlsx)"},)j"
    R"j("sheets":{"type":"array","description":"One or more sheets to include","items":{"type":"object","properties":{)j"
    R"j("name":{"type":"string","description":"Sheet tab name"},)j"
    R"j("freezeHeader":{"type":"boolean","description":"Freeze the top row"},)j"
    R"j("autoFilter":{"type":"boolean","description":"Add filter dropdowns to header"},)j"
    R"j("columns":{"type":"array","items":{"type":"object","properties":{)j"
    R"j("header":{"type":"string"},)j"
    R"j("width":{"type":"number","description":"Column width in characters"},)j"
    R"j("format":{"type":"string","enum":["currency","percent","date","number","integer"],)j"
    R"j("description":"Number format for this column"}},"required":["header"]}},)j"
    R"j("rows":{"type":"array","items":{"type":"array","items":{}},)j"
    R"j("description":"Row data as arrays. Values can be strings, numbers, or booleans."},)j"
    R"j("sumColumns":{"type":"array","items":{"type":"integer"},)j"
    R"j("description":"0-based column indices to add a SUM formula row for"},)j"
    R"j("chart":{"type":"object","properties":{)j"
    R"j("type":{"type":"string","enum":["bar","barStacked","col","colStacked","line","pie","doughnut","area"]},)j"
    R"j("title":{"type":"string"},)j"
    R"j("categoryColumn":{"type":"integer","description":"0-based column index for X-axis labels"},)j"
    R"j("valueColumns":{"type":"array","items":{"type":"integer"},"description":"0-based column indices for Y-axis series"},)j"
    R"j("position":{"type":"string","description":"Cell where the chart top-left is placed, e.g. E1"})j"
    R"j(},"required":["type","categoryColumn","valueColumns"]})j"
    R"j(},"required":["name","columns","rows"]}})j"
    R"j(},"required":["filename","sheets"]})j";

// A custom code wins over a built-in number; 0 counts as none.
struct ColumnFormat {
  std::string_view code;
  int builtin = 0;
};

const std::map<std::string, ColumnFormat, std::less<>>& ColumnFormats() {
  static const std::map<std::string, ColumnFormat, std::less<>> formats = {
      {"currency", {.code = "#,##0.00\\ \"€\""}},
      {"date", {.code = "DD.MM.YYYY"}},
      {"percent", {.builtin = 10}},
      {"number", {.builtin = 4}},
      {"integer", {.builtin = 3}},
  };
  return formats;
}

const std::map<std::string, std::uint8_t, std::less<>>& ChartKinds() {
  static const std::map<std::string, std::uint8_t, std::less<>> kinds = {
      {"bar", LXW_CHART_BAR},        {"barStacked", LXW_CHART_BAR_STACKED},
      {"col", LXW_CHART_COLUMN},     {"colStacked", LXW_CHART_COLUMN_STACKED},
      {"line", LXW_CHART_LINE},      {"pie", LXW_CHART_PIE},
      {"doughnut", LXW_CHART_DOUGHNUT}, {"area", LXW_CHART_AREA},
  };
  return kinds;
}

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool IsLetter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }

// "E1" -> column 4, row 0; letters in either case.
bool ParseCellName(std::string_view s, int& column, std::uint32_t& row) {
  std::size_t i = 0;
  std::int64_t col = 0;
  while (i < s.size() && IsLetter(s[i])) {
    col = col * 26 + ((s[i] | 0x20) - 'a' + 1);
    if (col > kMaxColumns) return false;
    ++i;
  }
  if (i == 0 || i == s.size() || s[i] == '0') return false;
  std::int64_t r = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return false;
    r = r * 10 + (s[i] - '0');
    if (r > kMaxRows) return false;
  }
  column = static_cast<int>(col - 1);
  row = static_cast<std::uint32_t>(r - 1);
  return true;
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Exactly YYYY-MM-DD with a day that exists; years before 1900 have no
// spreadsheet date and stay text.
bool ParseDate(std::string_view s, lxw_datetime& out) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(s[i])) return false;
  }
  auto num = [&](std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1900 || month < 1 || month > 12 || day < 1) return false;
  const int last = kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
  if (day > last) return false;
  out = lxw_datetime{.year = year, .month = month, .day = day, .hour = 0, .min = 0, .sec = 0};
  return true;
}

global::Error WriterError(lxw_error err) { return global::Error::New(lxw_strerror(err)); }

// Owns the workbook until it is closed (written) or dropped unwritten.
struct WorkbookCloser {
  void operator()(lxw_workbook* wb) const { lxw_workbook_free(wb); }
};
using WorkbookPtr = std::unique_ptr<lxw_workbook, WorkbookCloser>;

// The writer fills a chart's cached values by reading the sheet and cells
// back out of each range formula, and misreads quoted sheet names holding a
// doubled apostrophe or a "!"; such ranges get their parts set directly.
void SetRangeParts(lxw_series_range* range, const std::string& sheet, lxw_row_t first_row, lxw_row_t last_row,
                   lxw_col_t col) {
  if (range == nullptr) return;
  std::free(range->sheetname);
  range->sheetname = ::strdup(sheet.c_str());
  range->first_row = first_row;
  range->last_row = last_row;
  range->first_col = col;
  range->last_col = col;
}

global::Error AddExcelChart(lxw_workbook* wb, lxw_worksheet* ws, const std::string& sheet_name, std::size_t n,
                            const ExcelSheetInput& sheet) {
  const ExcelChartInput& in = *sheet.Chart;
  const int columns = static_cast<int>(sheet.Columns.size());
  const auto kind = ChartKinds().find(in.Type);
  const std::uint8_t chart_type =
      kind == ChartKinds().end() ? static_cast<std::uint8_t>(LXW_CHART_COLUMN) : kind->second;

  const std::string ref = ExcelSheetReference(sheet_name);
  const int last_row = static_cast<int>(n) + 1;
  // A category column outside the sheet gives series without category
  // labels rather than a range no spreadsheet can read.
  std::string categories;
  if (in.CategoryColumn >= 0 && in.CategoryColumn < columns) {
    const std::string cat_col = ExcelColumnName(in.CategoryColumn);
    categories = global::Sprintf("=%s!$%s$2:$%s$%d", ref, cat_col, cat_col, last_row);
  }

  struct Series {
    lxw_col_t col;
    std::string name, values;
  };
  std::vector<Series> series;
  for (int v : in.ValueColumns) {
    if (v < 0 || v >= columns) continue;
    const std::string col = ExcelColumnName(v);
    series.push_back({.col = static_cast<lxw_col_t>(v),
                      .name = global::Sprintf("=%s!$%s$1", ref, col),
                      .values = global::Sprintf("=%s!$%s$2:$%s$%d", ref, col, col, last_row)});
  }
  if (series.empty()) return {};

  int pos_col = columns + 1;  // two columns right of the last one
  std::uint32_t pos_row = 1;
  if (!in.Position.empty() && !ParseCellName(in.Position, pos_col, pos_row)) {
    return global::Errorf("invalid chart position %q", in.Position);
  }
  if (pos_col >= kMaxColumns) return global::Error::New("no column left for the chart right of the last column");

  lxw_chart* chart = workbook_add_chart(wb, chart_type);
  if (chart == nullptr) return global::Error::New("failed to create chart");
  for (const auto& s : series) {
    lxw_chart_series* cs = chart_add_series(chart, categories.empty() ? nullptr : categories.c_str(), s.values.c_str());
    if (cs == nullptr) return global::Error::New("failed to add chart series");
    chart_series_set_name(cs, s.name.c_str());
    if (ref != sheet_name && n > 0) {
      const auto last = static_cast<lxw_row_t>(n);
      SetRangeParts(cs->values, sheet_name, 1, last, s.col);
      SetRangeParts(cs->title.range, sheet_name, 0, 0, s.col);
      if (!categories.empty()) SetRangeParts(cs->categories, sheet_name, 1, last, static_cast<lxw_col_t>(in.CategoryColumn));
    }
  }
  chart_title_set_name(chart, in.Title.c_str());
  if (auto err = worksheet_insert_chart(ws, pos_row, static_cast<lxw_col_t>(pos_col), chart); err != LXW_NO_ERROR) {
    return WriterError(err);
  }
  return {};
}

void WriteValue(lxw_worksheet* ws, std::uint32_t row, lxw_col_t col, const json::Value& v, bool date_column,
                lxw_format* style) {
  // Single cell failures (a text over the cell limit, a column past XFD) are
  // not the call's failure.
  switch (v.type()) {
    case json::Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      lxw_datetime dt{};
      if (date_column && ParseDate(s, dt)) {
        worksheet_write_datetime(ws, row, col, &dt, style);
      } else {
        worksheet_write_string(ws, row, col, s.c_str(), style);
      }
      return;
    }
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      worksheet_write_number(ws, row, col, v.get<double>(), style);
      return;
    case json::Value::value_t::boolean:
      worksheet_write_boolean(ws, row, col, v.get<bool>() ? 1 : 0, style);
      return;
    case json::Value::value_t::null:
      worksheet_write_blank(ws, row, col, style);
      return;
    default:
      worksheet_write_string(ws, row, col, json::Dump(v).c_str(), style);
      return;
  }
}

global::Error WriteExcelSheet(lxw_workbook* wb, const ExcelSheetInput& sheet) {
  const std::string name = sheet.Name.empty() ? "Sheet" : sheet.Name;
  // The writer cannot rename or drop sheets, so each one is created under
  // its final name and the workbook holds exactly the requested sheets.
  if (auto err = workbook_validate_sheet_name(wb, name.c_str()); err != LXW_NO_ERROR) return WriterError(err);
  lxw_worksheet* ws = workbook_add_worksheet(wb, name.c_str());
  if (ws == nullptr) return global::Error::New("failed to add worksheet");

  lxw_format* header = workbook_add_format(wb);
  format_set_bold(header);
  format_set_font_color(header, 0xFFFFFF);
  format_set_font_size(header, 11);
  format_set_pattern(header, LXW_PATTERN_SOLID);
  format_set_bg_color(header, 0x4472C4);
  format_set_align(header, LXW_ALIGN_VERTICAL_CENTER);

  const std::size_t columns = sheet.Columns.size();
  std::vector<lxw_format*> styles(columns, nullptr);
  std::vector<bool> date_column(columns, false);
  for (std::size_t i = 0; i < columns; ++i) {
    const ExcelColumnInput& col = sheet.Columns[i];
    const auto c = static_cast<lxw_col_t>(i);
    if (i < static_cast<std::size_t>(kMaxColumns)) {
      worksheet_write_string(ws, 0, c, col.Header.c_str(), header);
      if (col.Width > 0) worksheet_set_column(ws, c, c, col.Width, nullptr);
    }
    if (col.Format.empty()) continue;
    lxw_format* style = workbook_add_format(wb);
    if (auto f = ColumnFormats().find(col.Format); f != ColumnFormats().end()) {
      if (!f->second.code.empty()) {
        format_set_num_format(style, std::string(f->second.code).c_str());
      } else if (f->second.builtin > 0) {
        format_set_num_format_index(style, static_cast<std::uint8_t>(f->second.builtin));
      }
    }
    styles[i] = style;
    date_column[i] = col.Format == "date";
  }

  const std::size_t n = sheet.Rows.size();
  for (std::size_t r = 0; r < n && r + 1 < kMaxRows; ++r) {
    const auto& values = sheet.Rows[r];
    const auto row = static_cast<std::uint32_t>(r + 1);
    for (std::size_t k = 0; k < columns && k < static_cast<std::size_t>(kMaxColumns); ++k) {
      const auto col = static_cast<lxw_col_t>(k);
      if (k < values.size()) {
        WriteValue(ws, row, col, values[k], date_column[k], styles[k]);
      } else if (styles[k] != nullptr) {
        worksheet_write_blank(ws, row, col, styles[k]);
      }
    }
  }

  if (!sheet.SumColumns.empty() && n > 0) {
    for (int g : sheet.SumColumns) {
      if (g < 0 || static_cast<std::size_t>(g) >= columns || g >= kMaxColumns) continue;
      const std::string letters = ExcelColumnName(g);
      const std::string formula = global::Sprintf("=SUM(%s%d:%s%d)", letters, 2, letters, static_cast<int>(n) + 1);
      if (n + 1 < kMaxRows) {
        worksheet_write_formula(ws, static_cast<std::uint32_t>(n + 1), static_cast<lxw_col_t>(g), formula.c_str(),
                                styles[g]);
      }
    }
  }

  if (sheet.FreezeHeader) worksheet_freeze_panes(ws, 1, 0);
  if (sheet.AutoFilter && columns > 0) {
    const auto last = static_cast<lxw_col_t>(std::min<std::size_t>(columns, kMaxColumns) - 1);
    worksheet_autofilter(ws, 0, 0, 0, last);
  }
  if (sheet.Chart) return AddExcelChart(wb, ws, name, n, sheet);
  return {};
}

// The last path element of `name` (either separator counts).
std::string BaseName(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Decodes the call's input. The rows, most of a large input, are moved out
// of the parsed document instead of being copied value by value; anything
// unusual takes the plain decoder, which also words the errors.
global::Error DecodeExcelInput(std::string_view text, ExcelInput& in) {
  auto parsed = json::Parse(text);
  if (!parsed.ok()) return rec::FromJSON(text, in);
  json::Value& doc = *parsed;
  std::vector<std::vector<std::vector<json::Value>>> rows;
  auto sheets = doc.is_object() ? doc.find("sheets") : doc.end();
  if (sheets != doc.end() && sheets->is_array()) {
    for (auto& sheet : *sheets) {
      rows.emplace_back();
      if (!sheet.is_object()) continue;
      auto r = sheet.find("rows");
      if (r == sheet.end() || !r->is_array()) continue;
      bool all_arrays = true;
      for (const auto& row : *r) all_arrays = all_arrays && row.is_array();
      if (!all_arrays) continue;
      auto& out = rows.back();
      out.reserve(r->size());
      for (auto& row : *r) out.emplace_back(std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
      *r = json::Value::array();
    }
  }
  if (auto err = rec::FromJSONValue(doc, in)) return err;
  for (std::size_t i = 0; i < rows.size() && i < in.Sheets.size(); ++i) {
    if (!rows[i].empty()) in.Sheets[i].Rows = std::move(rows[i]);
  }
  return {};
}

}  // namespace

void ExcelColumnInput::Describe(rec::Record<ExcelColumnInput>& r) {
  r.Name("aichat.columnInput");
  r.Field("Header", &ExcelColumnInput::Header).Json("header");
  r.Field("Width", &ExcelColumnInput::Width).Json("width");
  r.Field("Format", &ExcelColumnInput::Format).Json("format");
}

void ExcelChartInput::Describe(rec::Record<ExcelChartInput>& r) {
  r.Name("aichat.chartInput");
  r.Field("Type", &ExcelChartInput::Type).Json("type");
  r.Field("Title", &ExcelChartInput::Title).Json("title");
  r.Field("CategoryColumn", &ExcelChartInput::CategoryColumn).Json("categoryColumn");
  r.Field("ValueColumns", &ExcelChartInput::ValueColumns).Json("valueColumns");
  r.Field("Position", &ExcelChartInput::Position).Json("position");
}

void ExcelSheetInput::Describe(rec::Record<ExcelSheetInput>& r) {
  r.Name("aichat.sheetInput");
  r.Field("Name", &ExcelSheetInput::Name).Json("name");
  r.Field("FreezeHeader", &ExcelSheetInput::FreezeHeader).Json("freezeHeader");
  r.Field("AutoFilter", &ExcelSheetInput::AutoFilter).Json("autoFilter");
  r.Field("Columns", &ExcelSheetInput::Columns).Json("columns");
  r.Field("Rows", &ExcelSheetInput::Rows).Json("rows");
  r.Field("SumColumns", &ExcelSheetInput::SumColumns).Json("sumColumns");
  r.Field("Chart", &ExcelSheetInput::Chart).Json("chart");
}

void ExcelInput::Describe(rec::Record<ExcelInput>& r) {
  r.Name("aichat.excelInput");
  r.Field("Filename", &ExcelInput::Filename).Json("filename");
  r.Field("Sheets", &ExcelInput::Sheets).Json("sheets");
}

std::string ExcelColumnName(int column) {
  if (column < 0 || column >= kMaxColumns) return "";
  std::string out;
  for (int c = column + 1; c > 0; c = (c - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (c - 1) % 26));
  return out;
}

std::string ExcelCellName(int column, int row) {
  std::string letters = ExcelColumnName(column);
  if (letters.empty() || row < 0) return "";
  return letters + std::to_string(static_cast<std::int64_t>(row) + 1);
}

std::string ExcelSheetReference(std::string_view sheet) {
  bool plain = !sheet.empty() && !IsDigit(sheet.front());
  for (char ch : sheet) {
    if (!IsLetter(ch) && !IsDigit(ch) && ch != '_' && ch != '.') plain = false;
  }
  if (plain) {
    // Names a formula would read as a cell: "AB12", "R1C1", "R", "C".
    int col = 0;
    std::uint32_t row = 0;
    const bool r1c1 = (sheet.front() | 0x20) == 'r' || (sheet.front() | 0x20) == 'c';
    bool r1c1_shape = r1c1;
    if (r1c1) {
      for (char ch : sheet) {
        if (!IsDigit(ch) && (ch | 0x20) != 'r' && (ch | 0x20) != 'c') r1c1_shape = false;
      }
    }
    if (ParseCellName(sheet, col, row) || r1c1_shape) plain = false;
  }
  if (plain) return std::string(sheet);
  std::string out = "'";
  for (char ch : sheet) {
    out += ch;
    if (ch == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

global::Result<std::string> WriteExcel(const ExcelInput& in, const ExcelExportTarget& target) {
  if (in.Filename.empty()) return global::Error::New("filename is required");
  // A path stops at its first NUL: the file would land under another name
  // than the one registered for download.
  if (in.Filename.find('\0') != std::string::npos) return global::Error::New("filename must not contain NUL characters");
  std::string filename = in.Filename;
  if (!filename.ends_with(".xlsx")) filename += ".xlsx";
  filename = BaseName(filename);
  if (in.Sheets.empty()) return global::Error::New("at least one sheet is required");

  const clk::Clock& clock = target.clock != nullptr ? *target.clock : clk::Default();
  const ttl::Downloads& downloads = target.downloads != nullptr ? *target.downloads : ttl::Default();

  const std::string dir = files::AppDataDir("aichat", {"exports"});
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  const std::string path = files::JoinPath({dir, std::to_string(ms) + "_" + filename});
  // Written under a private name and renamed when complete, so neither the
  // download nor a concurrent call ever sees half a workbook.
  const std::string partial = files::JoinPath({dir, "." + files::RandomFileName(".part")});

  WorkbookPtr wb(workbook_new(partial.c_str()));
  if (!wb) return global::Error::New("failed to save Excel file: failed to create workbook");
  for (const auto& sheet : in.Sheets) {
    if (auto err = WriteExcelSheet(wb.get(), sheet)) return global::Errorf("error writing sheet %q: %w", sheet.Name, err);
  }

  if (auto err = files::EnsureAppDir("aichat", {"exports"})) {
    return global::Errorf("failed to create export directory: %w", err);
  }
  // The writer opens the file with fopen, which keeps the mode of a file
  // that exists: create it 0600 first.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return global::Errorf("failed to save Excel file: %w", global::Error::New(std::strerror(errno)));
  }
  ::close(fd);
  const lxw_error closed = workbook_close(wb.release());
  if (closed != LXW_NO_ERROR) {
    ::unlink(partial.c_str());
    return global::Errorf("failed to save Excel file: %w", WriterError(closed));
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(partial.c_str());
    return global::Errorf("failed to save Excel file: %w", global::Error::New(std::strerror(e)));
  }

  auto id = downloads.AddExpiringFile(filename, path, kExcelDownloadLifetime);
  if (!id.ok()) {
    ::unlink(path.c_str());
    return global::Errorf("failed to register download: %w", id.error());
  }
  return global::Sprintf(
      "Excel file created successfully.\n\nFilename: %s\nDownload link (valid for 3 days): /pubrest/dl/%s\n\n"
      "Present the download to the user as a Markdown link exactly like this: [📥 %s](/pubrest/dl/%s)",
      filename, *id, filename, *id);
}

ScopeTool WriteExcelTool(ExcelExportTarget target) {
  return ScopeTool{
      .Name = "write_excel",
      .Label = "Excel export",
      .UIDescription = std::string(kUIDescription),
      .Description = std::string(kDescription),
      .InputSchema = std::string(kInputSchema),
      .Execute = [target](const context::Context&, std::uint64_t, std::uint64_t,
                          std::string_view input) -> global::Result<std::string> {
        ExcelInput in;
        if (auto err = DecodeExcelInput(input, in)) return global::Errorf("invalid parameters: %w", err);
        return WriteExcel(in, target);
      },
      .Scopes = {"ai", "taxes"},
  };
}

}  // namespace aichat
