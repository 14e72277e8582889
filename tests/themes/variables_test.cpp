// Which texts a custom theme's variables may be: blank, comment, ":host {"
// and "}" lines, and lines that start like a custom-property declaration and
// hold a semicolon. Everything else is refused, whatever follows it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "themes/themes.hpp"

namespace {

struct Case {
  const char* name;
  std::string variables;
  bool valid;
};

TEST(ValidateVariables, AcceptsOnlyDeclarationBlocks) {
  const Case cases[] = {
      // Valid.
      {"empty", "", true},
      {"only white space", " \t\n\r\n  \n", true},
      {"host block with a commented declaration", ":host {\n  --text: #fff; /* main text */\n}", true},
      {"bare declarations", "--a: 1;\n--b-2: rgb(1, 2, 3);\n--Upper-Case9: x;", true},
      {"space before the colon", "  --a : b;", true},
      {"empty value", "--a:;", true},
      {"brace without space", ":host{\n--a: b;\n}", true},
      {"brace lines with surrounding space", "  :host   {  \n --a: b;\n\t}\t", true},
      {"CRLF line ends", ":host {\r\n  --a: b;\r\n}\r\n", true},
      {"comment forms", "/* header */\n/*\n * middle\n */\n// note\n--a: b;", true},
      {"blank lines between declarations", "--a: b;\n\n   \n--c: d;", true},
      {"only the start has to look like a declaration", "--a: 1; } body { display: none }", true},
      {"semicolon inside the value", "--a: url(data:x;y) no-repeat", true},
      {"unicode space on a blank line", "--a: b;\n\xC2\xA0\xE2\x80\x83\n--c: d;", true},
      // Refused.
      {"ordinary property", "color: red;", false},
      {"ordinary property inside the block", ":host {\n  --a: b;\n  color: red;\n}", false},
      {"no semicolon", "--a: b", false},
      {"declaration split over two lines", "--a:\n  b;", false},
      {"no colon", "--a b;", false},
      {"semicolon before the colon", "--a;: b", false},
      {"space after the hyphens", "-- a: b;", false},
      {"single hyphen", "-a: b;", false},
      {"digit after the hyphens", "--1a: b;", false},
      {"name with an underscore", "--a_b: c;", false},
      {"non-ASCII name", "--\xC3\xA9: b;", false},
      {"import", "@import url(https://evil.example/x.css);", false},
      {"closing the style element", "</style><script>alert(1)</script>", false},
      {"other selector", ":root {\n  --a: b;\n}", false},
      {"one-line block", ":host { --a: b; }", false},
      {"block line with more after it", "} body {", false},
      {"host with a descendant", ":host div {", false},
      {"a bad line after good ones", "--a: b;\n--c: d;\n/* ok */\nbody{}", false},
      {"NUL before the hyphens", std::string("\0--a: b;", 8), false},
      {"leading no-break space", "\xC2\xA0--a: b;", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(themes::ValidateVariables(c.variables), c.valid) << c.variables;
  }
}

// Every line is looked at, however many come before the bad one, and a long
// hostile line costs linear time.
TEST(ValidateVariables, ChecksEveryLineOfALargeText) {
  std::string text = ":host {\n";
  for (int i = 0; i < 20000; ++i) text += "  --v" + std::to_string(i) + ": #" + std::to_string(100000 + i) + ";\n";
  text += "}\n";
  EXPECT_TRUE(themes::ValidateVariables(text));
  EXPECT_FALSE(themes::ValidateVariables(text + "x\n"));

  const std::string hostile = "--a" + std::string(200000, '-') + std::string(200000, ':') + "!";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(themes::ValidateVariables(hostile));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
