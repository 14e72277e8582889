#pragma once
// Comma-separated values as RFC 4180 writes them: a field that holds the
// delimiter, a double quote, a line break or a leading white-space character
// (ASCII or Unicode), and the field "\\.", are quoted, with its double quotes
// doubled; each record ends with a line feed.
//
//   std::string out;
//   csv::AppendRecord(out, {"ID", "Message"});
//   csv::AppendRecord(out, {"1", "said \"hi\", then left"});   // 1,"said ""hi"", then left"

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace csv {

/// Whether `field` must be quoted.
bool NeedsQuotes(std::string_view field, char delimiter = ',');

/// Appends one record (fields joined by `delimiter`, then "\n") to `out`.
void AppendRecord(std::string& out, const std::vector<std::string_view>& fields, char delimiter = ',');
void AppendRecord(std::string& out, std::initializer_list<std::string_view> fields, char delimiter = ',');

}  // namespace csv
