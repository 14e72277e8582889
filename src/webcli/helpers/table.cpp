#include "webcli/helpers/table.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace webcli::helpers {
namespace {

// Characters of `s`: bytes that do not continue a UTF-8 sequence.
std::size_t Width(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char ch : s) {
    if ((ch & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) return out;
    s.remove_prefix(nl + 1);
  }
}

bool LooksNumeric(std::string_view s) {
  if (s.empty()) return false;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  bool digit = false;
  for (; i < s.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (std::isdigit(ch)) {
      digit = true;
    } else if (ch != '.' && ch != 'e' && ch != 'E' && ch != '-' && ch != '+') {
      return false;
    }
  }
  return digit;
}

}  // namespace

std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  std::size_t columns = header.size();
  for (const auto& r : rows) columns = std::max(columns, r.size());
  if (columns == 0) return {};

  std::vector<std::size_t> widths(columns, 0);
  auto measure = [&](const std::vector<std::string>& cells) {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      for (auto line : Lines(cells[i])) widths[i] = std::max(widths[i], Width(line));
    }
  };
  measure(header);
  for (const auto& r : rows) measure(r);

  std::string rule = "+";
  for (auto w : widths) rule += std::string(w + 2, '-') + "+";
  rule += "\n";

  std::string out;
  auto emit = [&](const std::vector<std::string>& cells, bool align_numbers) {
    std::vector<std::vector<std::string_view>> lines(columns);
    std::size_t height = 1;
    for (std::size_t i = 0; i < columns; ++i) {
      lines[i] = i < cells.size() ? Lines(cells[i]) : std::vector<std::string_view>{""};
      height = std::max(height, lines[i].size());
    }
    for (std::size_t h = 0; h < height; ++h) {
      out += "|";
      for (std::size_t i = 0; i < columns; ++i) {
        std::string_view text = h < lines[i].size() ? lines[i][h] : std::string_view{};
        const std::string pad(widths[i] - Width(text), ' ');
        const bool right = align_numbers && i < cells.size() && LooksNumeric(cells[i]);
        out += " ";
        if (right) out += pad;
        out += text;
        if (!right) out += pad;
        out += " |";
      }
      out += "\n";
    }
  };

  out += rule;
  if (!header.empty()) {
    emit(header, false);
    out += rule;
  }
  for (const auto& r : rows) emit(r, true);
  if (!rows.empty()) out += rule;
  return out;
}

}  // namespace webcli::helpers
