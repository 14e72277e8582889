#pragma once
// A plain-text table for the web terminal:
//
//   +----+-------+
//   | ID | NAME  |
//   +----+-------+
//   |  1 | alice |
//   +----+-------+
//
// Widths count characters (UTF-8 code points), not bytes. A cell holding
// line breaks spans several lines of its row; a cell that reads as a
// number is right-aligned, others left-aligned.

#include <string>
#include <vector>

namespace webcli::helpers {

/// The table of `header` and `rows`, each line ending in "\n". Rows shorter
/// than the header are padded with empty cells, longer ones widen the table.
/// Pure function, thread-safe.
std::string RenderTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows);

}  // namespace webcli::helpers
