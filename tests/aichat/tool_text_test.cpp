// What a tool call's events show: titles, details and the byte cuts, as
// tables of inputs and the exact texts expected.
#include <gtest/gtest.h>

#include <string>

#include "aichat/internal/tool_text.hpp"
#include "global/json.hpp"

namespace {

using namespace aichat::internal;

const std::string kMark = "\xE2\x80\xA6";

struct TextCase {
  const char* name;
  std::string tool;
  std::string input;
  std::string want;
};

TEST(ToolCallTitle, FollowsTheTitleKeyThenTheRuleOfEachTool) {
  const std::string long_name(120, 'x');
  const TextCase cases[] = {
      {"not json", "http_request", "{oops", ""},
      {"not an object", "http_request", R"(["GET","https://a.example"])", ""},
      {"title wins for any tool", "http_request", R"({"title":"  Fetch\n the   ticker ","method":"get","url":"https://a.example/x"})",
       "Fetch the ticker"},
      {"empty title falls through", "write_excel", R"({"title":"","filename":"out.xlsx"})", "Create out.xlsx"},
      {"title of a tool without rules", "some_tool", R"({"title":"Look up"})", "Look up"},
      {"title not a string", "some_tool", R"({"title":7})", ""},
      {"long title cut at 96", "x", R"({"title":")" + long_name + R"("})", std::string(96, 'x') + kMark},
      {"http method upper, host only", "http_request", R"({"method":"post","url":"https://api.example.com/v1/orders?x=1"})",
       "POST api.example.com"},
      {"http plain scheme", "http_request", R"({"method":"GET","url":"http://127.0.0.1:8080/a"})", "GET 127.0.0.1:8080"},
      {"http without scheme", "http_request", R"({"method":"GET","url":"example.com/path"})", "GET example.com"},
      {"http empty host", "http_request", R"({"method":"GET","url":"https:///path"})", ""},
      {"http no method", "http_request", R"({"url":"https://example.com"})", ""},
      {"excel without filename", "write_excel", R"({"sheets":[]})", ""},
      {"query of the taxes tool", "query_taxes_db", R"({"query":"SELECT a, COUNT(*) FROM t\n GROUP BY a"})", "group data"},
      {"query missing", "query_taxes_db", R"({"query":5})", ""},
      {"script comment", "run_script", R"({"script":"\n   \n  // Sum the fills  \nreturn 1"})", "Sum the fills"},
      {"tax script first line", "run_tax_script", R"({"script":"const x = 1;\n// later"})", "const x = 1;"},
      {"other tool", "scrape_url", R"({"url":"https://example.com"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractToolCallTitle(c.tool, c.input), c.want);
  }
}

TEST(ToolCallTitle, NamesTheKindOfAQuery) {
  struct Case {
    const char* query;
    const char* want;
  };
  const Case cases[] = {
      {"", ""},
      {"  \n\t ", ""},
      {"SELECT * FROM a JOIN b ON a.id = b.id GROUP BY a.x", "join and group data"},
      {"select x from t\n\tgroup   by x", "group data"},
      {"select * from a\njoin b on true", "join data"},
      {"select sum(x) from t", "aggregate data"},
      {"select x, MAX(y) from t", "aggregate data"},
      {"select count(*) from t where x = 1", "aggregate data"},
      {"select * from t WHERE x > 1", "filter data"},
      {"select * from t", "query data"},
      {"select count (*) from t", "query data"},  // no "count(" with its space before
      {"groupby join", "query data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(SummarizeQueryTitle(c.query), c.want);
  }
}

TEST(ToolCallTitle, TakesAScriptsFirstNonBlankLine) {
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"\n  \n\t\n", ""},
      {"//   Load candles   \nfoo()", "Load candles"},
      {"  //\nfoo()", ""},  // the first non-blank line decides, even when its comment is empty
      {"let a =   1;  // note", "let a = 1; // note"},
      {"# not a comment here", "# not a comment here"},
      {"// " + std::string(100, 'y'), std::string(96, 'y') + kMark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(SummarizeScriptTitle(c.script), c.want);
  }
}

TEST(ToolCallDetail, ShowsScriptQueryOrTheRequest) {
  const TextCase cases[] = {
      {"not json", "http_request", "nope", ""},
      {"script whole", "any", R"({"script":"a\n  b","query":"q"})", "a\n  b"},
      {"empty script, query", "any", R"({"script":"","query":"select 1"})", "select 1"},
      {"other tool, nothing", "write_excel", R"({"filename":"x"})", ""},
      {"request line", "http_request", R"({"method":"get","url":"https://example.com/a?b=1"})",
       "GET https://example.com/a?b=1"},
      {"string body", "http_request", R"({"method":"POST","url":"https://e.example","body":"{\"a\":1}"})",
       "POST https://e.example\n\n{\"a\":1}"},
      {"empty string body", "http_request", R"({"method":"POST","url":"https://e.example","body":""})",
       "POST https://e.example"},
      {"null body", "http_request", R"({"method":"POST","url":"https://e.example","body":null})",
       "POST https://e.example"},
      {"object body indented", "http_request", R"({"method":"PUT","url":"https://e.example","body":{"b":[1,2],"a":"x"}})",
       "PUT https://e.example\n\n{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ]\n}"},
      {"number body", "http_request", R"({"method":"PUT","url":"https://e.example","body":12})",
       "PUT https://e.example\n\n12"},
      {"missing method and url", "http_request", R"({})", " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractToolCallDetail(c.tool, c.input), c.want);
  }
}

TEST(ToolCallCuts, CountBytesAndEndOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const std::string json301 = "[" + std::string(299, '1') + "]";
  const Case cases[] = {
      {"line short", TruncateLine("  a \t b\n", 10), "a b"},
      {"line exact", TruncateLine("abcde", 5), "abcde"},
      {"line over", TruncateLine("abcdef", 5), "abcde" + kMark},
      {"line counts after collapsing", TruncateLine("a     b", 3), "a b"},
      {"str exact", TruncateStr(std::string(200, 'r'), 200), std::string(200, 'r')},
      {"str over", TruncateStr(std::string(201, 'r'), 200), std::string(200, 'r') + kMark},
      {"str keeps white space", TruncateStr("  a  ", 10), "  a  "},
      {"str inside a character", TruncateStr("ab" + euro + "cd", 3), "ab" + kMark},
      {"str after a character", TruncateStr("ab" + euro + "cd", 5), "ab" + euro + kMark},
      {"line inside a character", TruncateLine(euro + euro, 4), euro + kMark},
      {"json 300", TruncateJSON(json301.substr(0, 300)), json301.substr(0, 300)},
      {"json 301", TruncateJSON(json301), json301.substr(0, 300) + kMark},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(ToolCallCuts, KeepEveryCutTextValidUTF8) {
  // Every cut position through a text of mixed widths gives valid UTF-8.
  const std::string text = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d";
  for (std::size_t n = 0; n <= text.size(); ++n) {
    SCOPED_TRACE(n);
    std::string cut = TruncateStr(text, n);
    EXPECT_EQ(json::ValidUTF8(cut), cut);
    EXPECT_LE(cut.size(), n + kMark.size());
  }
}

}  // namespace
