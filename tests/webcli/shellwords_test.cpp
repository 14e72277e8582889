// The command-line splitter: quoting, escapes and the refusals, as a table
// of lines and the arguments (or the failure) they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "webcli/helpers/shellwords.hpp"

namespace webcli::helpers {
namespace {

struct Case {
  const char* name;
  std::string line;
  std::vector<std::string> want;
};

TEST(SplitArgs, QuotesEscapesAndJoins) {
  const Case cases[] = {
      {"blanks of every kind separate", "db  sql-exec\tx\r\ny ", {"db", "sql-exec", "x", "y"}},
      {"empty line", "", {}},
      {"only blanks", " \t ", {}},
      {"double quotes keep blanks", R"(a "b c" d)", {"a", "b c", "d"}},
      {"single quotes keep blanks", "a 'b c'", {"a", "b c"}},
      {"pieces next to each other join", R"(x'y'"z"w)", {"xyzw"}},
      {"empty quotes give an empty argument", R"(a "" '' b)", {"a", "", "", "b"}},
      {"escaped double quote inside double quotes", R"("SELECT \"id\" FROM t")", {R"(SELECT "id" FROM t)"}},
      {"single quote inside double quotes", R"("it's")", {"it's"}},
      {"backslash before a single quote inside single quotes stays; the quote closes",
       R"('a\'b)",
       {R"(a\b)"}},
      {"escaped double quote inside single quotes: backslash stays", R"('a\"b')", {R"(a\"b)"}},
      {"control escapes inside quotes", R"("a\tb\nc" 'd\re\vf\fg\ah\bi')",
       {"a\tb\nc", "d\re\vf\fg\ah\bi"}},
      {"escaped backslash and dollar inside quotes", R"("\\ \$HOME" '\\')", {R"(\ $HOME)", R"(\)"}},
      {"unknown escape inside quotes keeps the backslash", R"("a\qb" "\x")", {R"(a\qb)", R"(\x)"}},
      {"dollar is plain text everywhere", R"($HOME "$PATH" '$1' ${X} $(id))", {"$HOME", "$PATH", "$1", "${X}", "$(id)"}},
      {"backslash outside quotes makes the next character literal", R"(a\ b \"c \\ \n)", {"a b", "\"c", "\\", "n"}},
      {"pipe ends the first command", "db sql | rm -rf /", {"db", "sql"}},
      {"pipe glued to a word ends the command too", "a b|c d", {"a", "b"}},
      {"quoted pipe is text", R"(a "b|c" 'd|e' \|)", {"a", "b|c", "d|e", "|"}},
      {"semicolons, ampersands and redirections are text", "a;b && c > d < e", {"a;b", "&&", "c", ">", "d", "<", "e"}},
      {"line breaks inside quotes stay", "\"SELECT 1;\nSELECT 2\"", {"SELECT 1;\nSELECT 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SplitArgs(c.line);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SplitArgs, RefusesBrokenLinesAndBackquotes) {
  struct Refusal {
    const char* name;
    std::string line;
    global::Error want;
  };
  const Refusal cases[] = {
      {"unclosed double quote", R"(db sql-exec "SELECT 1)", kInvalidSyntax},
      {"unclosed single quote", "a 'b", kInvalidSyntax},
      {"escaped closing quote leaves it open", R"("abc\")", kInvalidSyntax},
      {"backslash ends the line", "a b\\", kInvalidSyntax},
      {"backquote", "db sql-exec `id`", kBackQuote},
      {"backquote inside double quotes", "db sql-exec \"SELECT `id`\"", kBackQuote},
      {"backquote inside single quotes", "a '`'", kBackQuote},
      {"escaped backquote", "a \\`", kBackQuote},
      {"backquote after a pipe", "a | `id`", kBackQuote},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SplitArgs(c.line);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().Text();
  }
  EXPECT_EQ(kInvalidSyntax.Text(), "invalid syntax");
  EXPECT_TRUE(kBackQuote.Text().ends_with("back quote doesn't allowed")) << kBackQuote.Text();
}

}  // namespace
}  // namespace webcli::helpers
