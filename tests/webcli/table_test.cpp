// The text table: columns as wide as their widest cell in characters,
// numbers to the right, cells with line breaks over several lines.
#include <gtest/gtest.h>

#include "webcli/helpers/dialog.hpp"
#include "webcli/helpers/table.hpp"

namespace webcli::helpers {
namespace {

TEST(RenderTable, WidthsFollowTheWidestCellInCharacters) {
  const std::string want =
      "+----+-------+\n"
      "| id | name  |\n"
      "+----+-------+\n"
      "|  7 | Zoë   |\n"
      "| 12 | alice |\n"
      "+----+-------+\n";
  EXPECT_EQ(RenderTable({"id", "name"}, {{"7", "Zoë"}, {"12", "alice"}}), want);
}

TEST(RenderTable, EdgeShapes) {
  struct Case {
    const char* name;
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    std::string want;
  };
  const Case cases[] = {
      {"header without rows", {"a", "bb"}, {}, "+---+----+\n| a | bb |\n+---+----+\n"},
      {"no columns at all", {}, {}, ""},
      {"short row padded", {"a", "b"}, {{"x"}}, "+---+---+\n| a | b |\n+---+---+\n| x |   |\n+---+---+\n"},
      {"cell with a line break", {"v"}, {{"one\ntwo"}}, "+-----+\n| v   |\n+-----+\n| one |\n| two |\n+-----+\n"},
      {"empty header cell", {""}, {{"NULL"}}, "+------+\n|      |\n+------+\n| NULL |\n+------+\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderTable(c.header, c.rows), c.want);
  }
}

TEST(Dialog, MarkerCarriesTheDialogJSONInFieldOrder) {
  const Dialog d{.Type = "sql", .Title = "Execute SQL Query", .SubmitCmd = "db sql-exec"};
  EXPECT_EQ(d.String(), R"(#!dialog:{"type":"sql","title":"Execute SQL Query","submitCmd":"db sql-exec"})");
}

}  // namespace
}  // namespace webcli::helpers
