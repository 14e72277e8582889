#include "csv/csv.hpp"

namespace csv {

namespace {

// Whether `field` begins with a white-space character: the ASCII blanks
// and line breaks, or one of Unicode's spaces in UTF-8.
bool LeadingSpace(std::string_view field) {
  const auto b = [&](std::size_t i) { return i < field.size() ? static_cast<unsigned char>(field[i]) : 0u; };
  switch (b(0)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': return true;
    case 0xC2: return b(1) == 0x85 || b(1) == 0xA0;                       // U+0085, U+00A0
    case 0xE1: return b(1) == 0x9A && b(2) == 0x80;                       // U+1680
    case 0xE2:
      if (b(1) == 0x80) return b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF;  // U+2000..200A, 2028, 2029, 202F
      return b(1) == 0x81 && b(2) == 0x9F;                                // U+205F
    case 0xE3: return b(1) == 0x80 && b(2) == 0x80;                       // U+3000
    default: return false;
  }
}

}  // namespace

bool NeedsQuotes(std::string_view field, char delimiter) {
  if (field.empty()) return false;
  // A lone "\." would end the data of a PostgreSQL COPY that reads the file.
  if (field == "\\.") return true;
  if (LeadingSpace(field)) return true;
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
