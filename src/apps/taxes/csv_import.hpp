#pragma once
// The CSV import's building blocks, apart from its routes: reading the file
// with a profile's settings, rows as maps, transform scripts, the records a
// mapped row becomes and the import of a whole file in one transaction.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/taxes/types/records.hpp"
#include "context/context.hpp"
#include "csv/reader.hpp"
#include "db/db.hpp"
#include "userscripts/manager.hpp"

namespace taxes {

/// `csvData` larger than this is refused (code 1009).
inline constexpr std::size_t kMaxCsvBytes = std::size_t{32} << 20;
/// Data rows read at most; one more fails the read.
inline constexpr std::size_t kMaxCsvRows = 200'000;
/// Mappings one test-scripts call may carry.
inline constexpr int kMaxTestMappings = 50;
/// Time one transform script may take for one cell.
inline constexpr std::chrono::seconds kTransformDeadline{2};

/// Column key (header cell, or the index in decimal) to cell text.
using RowMap = std::map<std::string, std::string>;
/// Target field to (transformed) text.
using FieldMap = std::map<std::string, std::string>;

struct CsvData {
  std::optional<csv::Record> headers;  // none without a header row
  std::vector<csv::Record> rows;
};

/// Reads `text`: delimiter "" is ",", "tab" a tab, else its first byte;
/// relaxed quotes, leading white space dropped, the field count fixed by
/// the first record. Failures: "CSV parse error: %w".
global::Result<CsvData> ParseCsvData(std::string_view text, std::string_view delimiter, bool has_header);
/// Column i keyed by header cell i when it is present and not empty, else
/// by i in decimal; a later duplicate header wins.
RowMap RowToMap(const std::optional<csv::Record>& headers, const csv::Record& row);

/// A script result as cell text: none is empty, booleans "true"/"false",
/// numbers in their shortest form, strings unchanged.
std::string ScriptValueText(const userscripts::Value& v);
/// A script number as cell text: the shortest digits that read back as `v`,
/// plain from 1e-4 up to below 1e21 and in exponent form outside, the
/// exponent signed and of at least two digits ("1e+21", "1e-05",
/// "2.5e-300"); "NaN", "Infinity" and "-Infinity".
std::string FormatScriptNumber(double v);

/// The nine accepted forms, in order (RFC 3339; year-month-day with "T" or
/// a blank and seconds; with minutes; the date alone; day.month.year with
/// and without time; month/day/year with and without time); zone-less
/// forms are UTC. Failure: "unrecognized time format".
global::Result<global::Time> ParseTimestamp(std::string_view text);
/// The decimal of the text; empty or unparsable text gives zero.
types::Decimal ParseSqlDecimal(std::string_view text);

/// The record a mapped row becomes: status "imported", `now` as imported
/// time. The only failure: "invalid timestamp %q: %w".
global::Result<types::Trade> BuildTradeFromMap(const FieldMap& m, std::uint64_t user_id, const global::Time& now);
global::Result<types::Transfer> BuildTransferFromMap(const FieldMap& m, std::uint64_t user_id,
                                                     const global::Time& now);

/// The set-up of the csv-import runtime: sets the globals value, row,
/// allRows and rowIndex of a transform script from the variables of the
/// same names.
global::Error CsvImportScriptSetup(userscripts::ExecutionContext& ctx, std::uint64_t user_id,
                                   const userscripts::Variables& vars);

/// Runs the transform scripts of one file for one user. The file's rows
/// must outlive it. Not thread-safe.
class CsvTransformer {
 public:
  CsvTransformer(std::shared_ptr<const userscripts::AppScriptManager> manager, std::uint64_t user_id,
                 const std::vector<RowMap>& rows, context::Context ctx)
      : manager_(std::move(manager)), user_id_(user_id), rows_(rows), ctx_(std::move(ctx)) {}

  /// `cell` rewritten by `script` (unchanged when the script is empty),
  /// which sees value, row, allRows and rowIndex; each run is bounded by
  /// kTransformDeadline, and none starts once the request's context is done.
  global::Result<std::string> Transform(const std::string& script, const std::string& cell, const RowMap& row,
                                        std::size_t row_index) const;
  /// Every mapping in order (a later one with the same target wins).
  /// Failure: "script error for field %q (column %q): %w".
  global::Result<FieldMap> ApplyMappings(const std::vector<types::CsvColumnMapping>& mappings, const RowMap& row,
                                         std::size_t row_index) const;

 private:
  const userscripts::Value& AllRows() const;

  std::shared_ptr<const userscripts::AppScriptManager> manager_;
  std::uint64_t user_id_;
  const std::vector<RowMap>& rows_;
  context::Context ctx_;
  mutable std::optional<userscripts::Value> all_rows_;
};

struct ImportOutcome {
  int imported = 0;
  int skipped = 0;
};

/// Wrapped by the failures of ImportRows that name a line ("Script error
/// on line %d: %s", "Build error ...", "Insert error ..."): their text is
/// the user sentence.
extern const global::Error kRowFailed;

/// Maps, builds and inserts every row of `data` in one transaction on `h`;
/// a row refused by the transaction-ID index counts as skipped when
/// `skip_duplicates`, any other failure rolls everything back.
global::Result<ImportOutcome> ImportRows(const db::DB& h, std::shared_ptr<const userscripts::AppScriptManager> sm,
                                         const types::CsvImportProfile& profile, const CsvData& data,
                                         std::uint64_t uid, bool skip_duplicates, const context::Context& ctx);

}  // namespace taxes
