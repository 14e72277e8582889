#pragma once
// Reading comma-separated values: RFC 4180 records with the relaxed rules
// spreadsheets and exchange exports need.
//
//   csv::Reader r(text, {.delimiter = ';', .lazy_quotes = true, .trim_leading_space = true});
//   auto rows = r.ReadAll();   // "record on line 3: wrong number of fields"
//
// A record ends at a line feed (a carriage return before it is dropped)
// outside quotes; quoted fields may hold delimiters, quotes written twice
// and line breaks. Empty lines are skipped. Every record must have as many
// fields as the first one.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "global/error.hpp"

namespace csv {

struct ReaderOptions {
  char delimiter = ',';
  /// A quote may stand inside an unquoted field, and a quote inside a
  /// quoted field that is not followed by the delimiter, a line end or a
  /// second quote is kept as text.
  bool lazy_quotes = false;
  /// White space at the start of each field is dropped.
  bool trim_leading_space = false;
  /// Records read at most (0: no cap); one more fails with "too many records".
  std::size_t max_records = 0;
};

using Record = std::vector<std::string>;

/// Reads records from `text`, which must outlive the reader. Not
/// thread-safe.
class Reader {
 public:
  Reader(std::string_view text, ReaderOptions o) : text_(text), o_(o) {}

  /// Every record. Failures name the line: "record on line %d: wrong number
  /// of fields", "parse error on line %d, column %d: bare \" in non-quoted
  /// field", "parse error on line %d, column %d: extraneous or missing \" in
  /// quoted field" (the last two only without lazy quotes).
  global::Result<std::vector<Record>> ReadAll();

 private:
  // The next line including its "\n" (empty at the end), with "\r\n" read as "\n".
  std::string_view NextLine();
  global::Error ReadRecord(std::string_view line, Record& out, bool& got);

  std::string_view text_;
  std::size_t pos_ = 0;
  ReaderOptions o_;
  int line_ = 0;
  std::string buf_;
  int line_for_error_ = 0;  // first line of the record read last
};

}  // namespace csv
