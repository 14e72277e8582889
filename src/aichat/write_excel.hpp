#pragma once
// The "write_excel" tool: the language model hands the user a spreadsheet.
// The model sends sheets of typed rows with column formats, optional sum
// rows and one chart per sheet; the tool writes an XLSX workbook into the
// "exports" directory of the AI chat's data directory, registers it as an
// expiring download for 72 hours and answers with the download link.
//
//   aichat::RegisterTool(aichat::WriteExcelTool());
//
//   // tests: their own download registry and clock
//   auto res = aichat::WriteExcel(input, {.downloads = &downloads, .clock = &fake});
//
// Each call builds its own workbook; calls share only the export directory.
// Exports are created with mode 0600 and appear under their final name only
// once complete. Thread-safe.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aichat/registry.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace clk {
class Clock;
}  // namespace clk
namespace ttl {
class Downloads;
}  // namespace ttl

namespace aichat {

/// How long the download link of an export works.
inline constexpr std::chrono::hours kExcelDownloadLifetime{72};

/// One column: header text, width in characters (ignored unless above 0) and
/// one of the formats "currency", "percent", "date", "number", "integer".
struct ExcelColumnInput {
  std::string Header;
  double Width = 0;
  std::string Format;

  static void Describe(rec::Record<ExcelColumnInput>& r);
};

/// One chart of a sheet; columns are 0-based indices into the sheet's
/// columns.
struct ExcelChartInput {
  std::string Type;
  std::string Title;
  int CategoryColumn = 0;
  std::vector<int> ValueColumns;
  /// Top-left cell such as "E1"; empty: row 2, two columns right of the
  /// sheet's last column.
  std::string Position;

  static void Describe(rec::Record<ExcelChartInput>& r);
};

/// One sheet: header row, data rows (any JSON values) from row 2, optional
/// SUM row below them, frozen header, auto-filter and chart.
struct ExcelSheetInput {
  std::string Name;
  bool FreezeHeader = false;
  bool AutoFilter = false;
  std::vector<ExcelColumnInput> Columns;
  std::vector<std::vector<json::Value>> Rows;
  std::vector<int> SumColumns;
  std::optional<ExcelChartInput> Chart;

  static void Describe(rec::Record<ExcelSheetInput>& r);
};

/// The tool's input, as the model sends it ("title" is read by the tool-use
/// events, not here).
struct ExcelInput {
  std::string Filename;
  std::vector<ExcelSheetInput> Sheets;

  static void Describe(rec::Record<ExcelInput>& r);
};

/// Where an export goes. Null members: the process-wide download registry
/// (`ttl::Default()`) and clock (`clk::Default()`); both must outlive the
/// calls that use them.
struct ExcelExportTarget {
  const ttl::Downloads* downloads = nullptr;
  const clk::Clock* clock = nullptr;
};

/// Writes the workbook of `in`, saves it as "<unix ms>_<file name>" in the
/// "exports" directory of the "aichat" data directory and registers it as a
/// download named after the file for 72 hours. Returns the text for the
/// model with the link "/pubrest/dl/<id>". The file name gets ".xlsx"
/// appended unless it ends so, and loses any directories.
/// Failures: "filename is required", "filename must not contain NUL
/// characters", "at least one sheet is required",
/// "error writing sheet %q: %w" (a sheet name the writer refuses, a repeated
/// one, a chart position that is no cell), "failed to create export
/// directory: %w", "failed to save Excel file: %w", "failed to register
/// download: %w" (the saved file is removed again).
global::Result<std::string> WriteExcel(const ExcelInput& in, const ExcelExportTarget& target = {});

/// The tool record registered by RegisterBuiltins: name "write_excel", label
/// "Excel export", scopes "ai" and "taxes". Its Execute decodes the input
/// ("invalid parameters: %w") and calls WriteExcel with `target`.
ScopeTool WriteExcelTool(ExcelExportTarget target = {});

/// The A1 name of a cell: column letters (0 -> A, 26 -> AA) and the 1-based
/// row, so (0, 0) is "A1". "" for a column outside 0..16383 or a negative
/// row.
std::string ExcelCellName(int column, int row);

/// The letters of a 0-based column; "" outside 0..16383.
std::string ExcelColumnName(int column);

/// `sheet` as written before "!" in a cell range: as it is when it is a
/// plain name (letters, digits, "_" and ".", not starting with a digit, not
/// a cell name), else between apostrophes with each apostrophe doubled.
std::string ExcelSheetReference(std::string_view sheet);

}  // namespace aichat
