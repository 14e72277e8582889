#include "codec/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ParseForm, SplitsDecodesAndKeepsOrder) {
  struct Case {
    const char* name;
    std::string text;
    Pairs form;   // read as a form body
    Pairs query;  // read with "+" as an ordinary byte
  };
  const Case cases[] = {
      {"empty text", "", {}, {}},
      {"one pair", "a=1", {{"a", "1"}}, {{"a", "1"}}},
      {"empty pairs skipped", "&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}},
      {"missing '=' is an empty value", "flag&a=1", {{"flag", ""}, {"a", "1"}}, {{"flag", ""}, {"a", "1"}}},
      {"empty name kept", "=v&=", {{"", "v"}, {"", ""}}, {{"", "v"}, {"", ""}}},
      {"repeated names all kept in order", "k=1&k=2&j=0&k=3", {{"k", "1"}, {"k", "2"}, {"j", "0"}, {"k", "3"}},
       {{"k", "1"}, {"k", "2"}, {"j", "0"}, {"k", "3"}}},
      {"only the first '=' splits", "a=b=c", {{"a", "b=c"}}, {{"a", "b=c"}}},
      {"'+' in form vs query", "q=a+b&c+d=e", {{"q", "a b"}, {"c d", "e"}}, {{"q", "a+b"}, {"c+d", "e"}}},
      {"escapes decoded in names and values", "a%26b=c%3Dd&e=%2B", {{"a&b", "c=d"}, {"e", "+"}},
       {{"a&b", "c=d"}, {"e", "+"}}},
      {"stray '%' stays", "a=100%&b=%zz", {{"a", "100%"}, {"b", "%zz"}}, {{"a", "100%"}, {"b", "%zz"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codec::ParseForm(c.text), c.form);
    EXPECT_EQ(codec::ParseForm(c.text, codec::kForm), c.form);
    EXPECT_EQ(codec::ParseForm(c.text, codec::kQueryComponent), c.query);
  }
}

// The raw pairs rebuild the text exactly, so a rewriter (a log's masking)
// changes only what it means to.
TEST(SplitFormPairs, PairsAsWrittenJoinBackToTheText) {
  struct Case {
    std::string text;
    std::vector<std::string> names, values;
    std::vector<bool> has_value;
  };
  const Case cases[] = {
      {"", {}, {}, {}},
      {"a=1", {"a"}, {"1"}, {true}},
      {"a=1&", {"a", ""}, {"1", ""}, {true, false}},
      {"&&", {"", "", ""}, {"", "", ""}, {false, false, false}},
      {"x&y=&=z", {"x", "y", ""}, {"", "", "z"}, {false, true, true}},
      {"p=a+b%20c", {"p"}, {"a+b%20c"}, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto pairs = codec::SplitFormPairs(c.text);
    ASSERT_EQ(pairs.size(), c.names.size());
    std::string joined;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(pairs[i].name, c.names[i]);
      EXPECT_EQ(pairs[i].value, c.values[i]);
      EXPECT_EQ(pairs[i].has_value, c.has_value[i]);
      if (i > 0) joined += '&';
      joined += std::string(pairs[i].name) + (pairs[i].has_value ? "=" : "") + std::string(pairs[i].value);
    }
    EXPECT_EQ(joined, c.text);
  }
}

}  // namespace
