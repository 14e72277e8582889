#include "htmlmd/htmlmd.hpp"

#include <string>

#include <gtest/gtest.h>

namespace htmlmd {
namespace {

struct Case {
  const char* name;
  std::string html;
  std::string markdown;
};

class ConvertTest : public testing::TestWithParam<Case> {};

TEST_P(ConvertTest, GivesMarkdown) {
  auto md = HTMLToMarkdown(GetParam().html);
  ASSERT_TRUE(md.ok()) << md.error().Text();
  EXPECT_EQ(*md, GetParam().markdown);
}

const Case kCases[] = {
    {"Headings", "<h1>Top</h1><h3>  Third \n level </h3><h6>x</h6>", "# Top\n\n### Third level\n\n###### x"},
    {"EmptyHeadingDropped", "<h2> </h2><p>a</p>", "a"},
    {"Paragraphs", "<p>one\n  two</p><p>three</p>", "one two\n\nthree"},
    {"TextBetweenBlocks", "<div>lead<p>para</p>tail</div>", "lead\n\npara\n\ntail"},
    {"Emphasis", "<p><em>a</em> <strong>b</strong> <i>c</i> <b>d</b> <del>e</del></p>", "*a* **b** *c* **d** ~~e~~"},
    {"EmphasisKeepsSpacesOutside", "<p>x<em> y </em>z</p>", "x *y* z"},
    {"EmptyEmphasisDropped", "<p>a<b></b>b</p>", "ab"},
    {"LinkAsOnPage", "<p><a href=\"/rel/path?q=1\">rel</a> <a href=\"https://x.test/\" title=\"T\">abs</a></p>",
     "[rel](/rel/path?q=1) [abs](https://x.test/ \"T\")"},
    {"LinkWithSpacesAndParens", "<a href=\"/a b(c)\">x</a>", "[x](</a b(c)>)"},
    {"LinkWithoutHrefIsText", "<a name=\"n\">anchor</a>", "anchor"},
    {"EmptyLinkDropped", "<p>a<a href=\"/x\"></a>b</p>", "ab"},
    {"Image", "<img src=\"/i.png\" alt=\"chart [1]\" title=\"Q\">", "![chart \\[1\\]](/i.png \"Q\")"},
    {"ImageWithoutSrcDropped", "<p>a<img alt=\"x\">b</p>", "ab"},
    {"BulletList", "<ul><li>one</li><li>two <b>bold</b></li></ul>", "- one\n- two **bold**"},
    {"OrderedListWithStart", "<ol start=\"3\"><li>c</li><li>d</li></ol>", "3. c\n4. d"},
    {"NestedList", "<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>", "- a\n  - b\n- c"},
    {"NestedOrdered", "<ol><li>a<ol><li>b</li></ol></li></ol>", "1. a\n   1. b"},
    {"ListNestedStraightIntoList", "<ul><li>a</li><ul><li>b</li></ul></ul>", "- a\n  - b"},
    {"ItemWithParagraphs", "<ul><li><p>p1</p><p>p2</p></li></ul>", "- p1\n\n  p2"},
    {"InlineCode", "<p>run <code>a*b_c</code> now</p>", "run `a*b_c` now"},
    {"InlineCodeWithBacktick", "<code>a`b</code>", "``a`b``"},
    {"CodeBlockKeepsSpacesAndLanguage",
     "<pre><code class=\"language-cpp\">int  x;\n  *y = 1;\n</code></pre>", "```cpp\nint  x;\n  *y = 1;\n```"},
    {"CodeBlockWithFenceInside", "<pre>```\nx</pre>", "````\n```\nx\n````"},
    {"Blockquote", "<blockquote><p>q1</p><p>q2</p></blockquote>", "> q1\n>\n> q2"},
    {"HardBreak", "<p>a<br>b<br/>c</p>", "a\\\nb\\\nc"},
    {"TrailingBreakDropped", "<p>a<br></p>", "a"},
    {"Rule", "<p>a</p><hr><p>b</p>", "a\n\n* * *\n\nb"},
    {"DroppedElements",
     "<html><head><title>T</title><style>p{}</style></head><body><script>var a=1;</script>"
     "<p>kept</p><noscript>no</noscript><template>t</template><!-- c --></body></html>",
     "kept"},
    {"EntitiesDecoded", "<p>a &amp; b &lt;c&gt; &copy;</p>", "a & b \\<c> ©"},
    {"MarkupCharactersEscaped", "<p>*not em* _x_ [y] a\\b `c` |</p>", "\\*not em\\* \\_x\\_ \\[y\\] a\\\\b \\`c\\` \\|"},
    {"EntityLookalikeEscaped", "<p>&amp;copy;</p>", "\\&copy;"},
    {"BlockStartsEscaped", "<p># no</p><p>- no</p><p>1. no</p><p>&gt; no</p><p>---</p>",
     "\\# no\n\n\\- no\n\n1\\. no\n\n\\> no\n\n\\---"},
    {"Table", "<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>x|y</td></tr></table>",
     "| A | B |\n| --- | --- |\n| 1 | x\\|y |"},
    {"RaggedTable", "<table><tbody><tr><td>a</td></tr><tr><td>b</td><td>c</td></tr></tbody></table>",
     "| a |  |\n| --- | --- |\n| b | c |"},
    {"EmptyDocument", "", ""},
    {"OnlyWhitespace", "<body>  \n <div> </div></body>", ""},
    {"NonBreakingSpaceKept", "<p>1&nbsp;000</p>", "1\u00a0000"},
    {"Utf8Text", "<h2>Übersicht – 東京</h2>", "## Übersicht – 東京"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConvertTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(HTMLToMarkdown, DeepNestingFailsInsteadOfOverflowing) {
  std::string html;
  for (int i = 0; i < 2000; ++i) html += "<div>";
  html += "x";
  auto md = HTMLToMarkdown(html);
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().Text(), "elements nested deeper than 512");
}

TEST(HTMLToMarkdown, NestingWithinTheLimitConverts) {
  std::string html;
  for (int i = 0; i < 200; ++i) html += "<span>";
  html += "<b>deep</b>";
  auto md = HTMLToMarkdown(html);
  ASSERT_TRUE(md.ok()) << md.error().Text();
  EXPECT_EQ(*md, "**deep**");
}

}  // namespace
}  // namespace htmlmd
