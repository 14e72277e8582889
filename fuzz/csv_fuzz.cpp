// Comma-separated files from outside (trade and transfer imports):
// csv::Reader over the rest of the input, with the delimiter and the relaxed
// rules chosen by its first byte.
//
// Invariants: no record is read past max_records and every record has the
// first one's field count; records written back with csv::AppendRecord and
// read again with the strict rules are the same records (line ends inside
// fields read as "\n").

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "csv/csv.hpp"
#include "csv/reader.hpp"
#include "support/check.hpp"

namespace {

constexpr std::size_t kMaxRecords = 64;

std::string Show(const std::vector<csv::Record>& rows) {
  std::string out;
  for (const auto& r : rows) {
    for (const auto& f : r) out += "[" + f + "]";
    out += "\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr char kDelimiters[] = {',', ';', '\t', '|'};
  const std::uint8_t mode = data[0];
  const char delimiter = kDelimiters[mode & 3];
  const std::string_view text = fuzz::AsText(data + 1, size - 1);

  csv::Reader r(text, {.delimiter = delimiter,
                       .lazy_quotes = (mode & 4) != 0,
                       .trim_leading_space = (mode & 8) != 0,
                       .max_records = kMaxRecords});
  auto rows = r.ReadAll();
  if (!rows.ok()) return 0;
  FUZZ_CHECK(rows->size() <= kMaxRecords, std::to_string(rows->size()));
  bool lone_empty = false;
  for (const auto& rec : *rows) {
    FUZZ_CHECK(rec.size() == rows->front().size(), Show(*rows));
    if (rec.size() == 1 && rec[0].empty()) lone_empty = true;
  }
  // A record of one empty field is written as an empty line, which readers
  // skip; it cannot come back.
  if (lone_empty) return 0;

  std::string written;
  for (const auto& rec : *rows) {
    std::vector<std::string_view> fields(rec.begin(), rec.end());
    csv::AppendRecord(written, fields, delimiter);
  }
  csv::Reader back(written, {.delimiter = delimiter});
  auto again = back.ReadAll();
  FUZZ_CHECK(again.ok(), written + "\n" + (again.ok() ? std::string() : again.error().Text()));
  // Reading turns each "\r\n" into "\n", also inside quotes, so a field
  // that kept "\r\n" (read from "\r\r\n") comes back with "\n".
  std::vector<csv::Record> want = *rows;
  for (auto& rec : want) {
    for (auto& f : rec) {
      for (auto pos = f.find("\r\n"); pos != std::string::npos; pos = f.find("\r\n", pos + 1)) f.erase(pos, 1);
    }
  }
  FUZZ_CHECK(*again == want, Show(want) + "--\n" + Show(*again));
  return 0;
}
