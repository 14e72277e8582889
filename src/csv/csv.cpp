#include "csv/csv.hpp"

namespace csv {

bool NeedsQuotes(std::string_view field, char delimiter) {
  if (field.empty()) return false;
  if (field.front() == ' ' || field.front() == '\t') return true;
  for (char c : field) {
    if (c == delimiter || c == '"' || c == '\r' || c == '\n') return true;
  }
  return false;
}

namespace {

template <class Fields>
void Append(std::string& out, const Fields& fields, char delimiter) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += delimiter;
    first = false;
    if (!NeedsQuotes(f, delimiter)) {
      out.append(f);
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

}  // namespace

void AppendRecord(std::string& out, const std::vector<std::string_view>& fields, char delimiter) {
  Append(out, fields, delimiter);
}

void AppendRecord(std::string& out, std::initializer_list<std::string_view> fields, char delimiter) {
  Append(out, fields, delimiter);
}

}  // namespace csv
