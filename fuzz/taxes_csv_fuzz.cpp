// Trade and transfer CSV imports: taxes::ParseCsvData over the rest of the
// input (the first byte picks the delimiter and whether a header row
// comes first), then each row as a map, as the fields of a trade and of a
// transfer (header cells naming the target fields), and every cell as a
// timestamp and as a decimal.
//
// Invariants: every row has the first record's field count and its map no
// more keys than cells; a timestamp the import reads, written in RFC 3339
// with nanoseconds, reads back as the same instant.

#include <cstddef>
#include <cstdint>
#include <string>

#include "apps/taxes/csv_import.hpp"
#include "global/time.hpp"
#include "support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr const char* kDelimiters[] = {"", "tab", ";", "|"};
  const std::string_view delimiter = kDelimiters[data[0] & 3];
  const bool has_header = (data[0] & 4) != 0;
  const std::string_view text = fuzz::AsText(data + 1, size - 1);

  auto parsed = taxes::ParseCsvData(text, delimiter, has_header);
  if (!parsed.ok()) return 0;
  const std::size_t width = parsed->headers ? parsed->headers->size()
                                            : (parsed->rows.empty() ? 0 : parsed->rows.front().size());
  const global::Time now = global::Time::FromUnix(1700000000);
  for (const auto& row : parsed->rows) {
    FUZZ_CHECK(row.size() == width, std::to_string(row.size()) + " != " + std::to_string(width));
    const taxes::RowMap m = taxes::RowToMap(parsed->headers, row);
    FUZZ_CHECK(m.size() <= row.size(), std::to_string(m.size()));
    taxes::FieldMap fields(m.begin(), m.end());
    (void)taxes::BuildTradeFromMap(fields, 1, now);
    (void)taxes::BuildTransferFromMap(fields, 1, now);
    for (const auto& cell : row) {
      (void)taxes::ParseSqlDecimal(cell);
      auto ts = taxes::ParseTimestamp(cell);
      if (!ts.ok()) continue;
      const std::string written = ts->Format(global::kRFC3339Nano);
      auto back = taxes::ParseTimestamp(written);
      FUZZ_CHECK(back.ok() && back->Equal(*ts), cell + " -> " + written);
    }
  }
  return 0;
}
