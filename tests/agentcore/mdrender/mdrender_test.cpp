#include "agentcore/mdrender/mdrender.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <mutex>
#include <set>
#include <thread>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agentcore/mdrender/internal/fence.hpp"
#include "agentcore/mdrender/internal/highlight.hpp"
#include "agentcore/mdrender/internal/sanitize.hpp"
#include "xss_corpus.hpp"

namespace {

namespace fs = std::filesystem;
using mdrender::Render;
using mdrender::internal::Highlighter;
using mdrender::internal::Sanitize;
using mdrender::internal::URLAllowed;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string MustRender(std::string_view md) {
  auto r = Render(md);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::string();
}

// The golden corpus: testdata/golden/<name>.md renders to <name>.html
// exactly. Set MDRENDER_UPDATE_GOLDEN=1 to rewrite the .html files; a
// rewritten file is the renderer's own output and is reviewed by hand before
// it is committed. The files were checked against the rendering rules:
// fenced blocks as the code-block markup (data-code percent-encoded as a path
// segment, the lower-case label, Apply before Copy, "hljs language-<label>"),
// mermaid as its bare div, token classes from the category table with
// adjacent tokens of one class merged and quotes escaped as &#34;; hard
// breaks as <br>; table alignment attributes, raw HTML and its placeholders
// removed by the sanitiser; checkboxes kept with type, checked and disabled;
// every link with rel="nofollow"; images with src, alt and title only.
// The bytes between block elements are the Markdown renderer's own.
// Heap bytes in use, small and mapped blocks together.
std::size_t HeapInUse() {
  const struct mallinfo2 mi = ::mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Warms the renderer as start-up does and renders code-free text, then a
// code block; prints how much each step added to the heap and exits with 0
// when the lexers' megabytes come only with the code block.
int LexersWaitForCode() {
  const std::size_t start = HeapInUse();
  mdrender::Warm();
  if (!Render("Some *plain* text with a [link](https://example.com).\n").ok()) return 2;
  const std::size_t warmed = HeapInUse();
  if (!Render("```go\nfunc main() { fmt.Println(\"hi\") }\n```\n").ok()) return 2;
  const std::size_t coded = HeapInUse();
  const std::size_t before_code = warmed > start ? warmed - start : 0;
  const std::size_t with_code = coded > warmed ? coded - warmed : 0;
  std::fprintf(stderr, "warm and plain text %zu KiB, first code block %zu KiB\n", before_code >> 10,
               with_code >> 10);
  return before_code < (std::size_t{1} << 20) && with_code > (std::size_t{2} << 20) ? 0 : 1;
}

// In a process of its own (the test binary started again for this case
// alone): earlier cases in this one would have built the lexers already.
TEST(MdRender, StartUpLeavesTheLexersUnbuiltUntilACodeBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(LexersWaitForCode()), ::testing::ExitedWithCode(0), "first code block");
}

TEST(MdRender, GoldenCorpus) {
  const fs::path dir = fs::path(MDRENDER_TESTDATA) / "golden";
  std::vector<fs::path> inputs;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".md") inputs.push_back(e.path());
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty());
  const bool update = std::getenv("MDRENDER_UPDATE_GOLDEN") != nullptr;
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.filename().string());
    const std::string got = MustRender(ReadAll(in));
    fs::path want_path = in;
    want_path.replace_extension(".html");
    if (update) {
      std::ofstream(want_path, std::ios::binary) << got;
      continue;
    }
    EXPECT_EQ(got, ReadAll(want_path));
  }
}

// The whole markup of fenced blocks, byte for byte.
TEST(MdRender, FenceMarkupIsExact) {
  struct Case {
    const char* name;
    std::string markdown;
    std::string want;
  };
  const std::string header_tail =
      "</span><div class=\"code-actions\"><button class=\"apply-btn\" data-role=\"apply-code\">Apply</button>"
      "<button class=\"copy-btn\" data-role=\"copy-code\">Copy</button></div></div>";
  const std::vector<Case> cases = {
      {"known language",
       "```Go extra words\nx := \"a/b\" // c\n```\n",
       "<div class=\"code-block\" data-code=\"x%20:=%20%22a%2Fb%22%20%2F%2F%20c%0A\"><div class=\"code-block-header\">"
       "<span class=\"code-lang\">go" +
           header_tail +
           "<pre><code class=\"hljs language-go\">x <span class=\"hljs-operator\">:=</span> <span "
           "class=\"hljs-string\">&#34;a/b&#34;</span> <span class=\"hljs-comment\">// c</span>\n</code></pre></div>"},
      {"unknown language detected by content keeps its name",
       "```Weird\nfunc f() {}\n```\n",
       "<div class=\"code-block\" data-code=\"func%20f%28%29%20%7B%7D%0A\"><div class=\"code-block-header\">"
       "<span class=\"code-lang\">weird" +
           header_tail +
           "<pre><code class=\"hljs language-weird\"><span class=\"hljs-keyword\">func</span> f<span "
           "class=\"hljs-punctuation\">()</span> <span class=\"hljs-punctuation\">{}</span>\n</code></pre></div>"},
      {"no language and nothing recognises it",
       "```\nlorem ipsum dolor\n```\n",
       "<div class=\"code-block\" data-code=\"lorem%20ipsum%20dolor%0A\"><div class=\"code-block-header\">"
       "<span class=\"code-lang\">" +
           header_tail + "<pre><code class=\"hljs\">lorem ipsum dolor\n</code></pre></div>"},
      {"no language but detected: highlighted, label stays empty",
       "```\nSELECT 1;\n```\n",
       "<div class=\"code-block\" data-code=\"SELECT%201%3B%0A\"><div class=\"code-block-header\">"
       "<span class=\"code-lang\">" +
           header_tail +
           "<pre><code class=\"hljs\">SELECT <span class=\"hljs-number\">1</span><span "
           "class=\"hljs-punctuation\">;</span>\n</code></pre></div>"},
      {"mermaid in any case",
       "```MerMaid\ngraph TD; A-->B & C\n```\n",
       "<div class=\"mermaid-block\" data-mermaid=\"graph%20TD%3B%20A--%3EB%20&amp;%20C%0A\"></div>"},
      {"echarts",
       "```ECharts\n{\"a\": [1, 2]}\n```\n",
       "<div class=\"echarts-container\" data-echarts=\"%7B%22a%22:%20%5B1%2C%202%5D%7D%0A\"></div>"},
      {"text asks for no highlighting",
       "```text\nHello, world. x := 1;\n```\n",
       "<div class=\"code-block\" data-code=\"Hello%2C%20world.%20x%20:=%201%3B%0A\"><div class=\"code-block-header\">"
       "<span class=\"code-lang\">text" +
           header_tail + "<pre><code class=\"hljs language-text\">Hello, world. x := 1;\n</code></pre></div>"},
      {"diff lines",
       "```diff\n@@ -1 +1 @@\n-old\n+new\n same\n```\n",
       "<div class=\"code-block\" data-code=\"@@%20-1%20+1%20@@%0A-old%0A+new%0A%20same%0A\">"
       "<div class=\"code-block-header\"><span class=\"code-lang\">diff" +
           header_tail +
           "<pre><code class=\"hljs language-diff\"><span class=\"hljs-section\">@@ -1 +1 @@</span>\n<span "
           "class=\"hljs-deletion\">-old</span>\n<span class=\"hljs-addition\">+new</span>\n same\n</code></pre></div>"},
      {"escaping in code and label",
       "```<X>\na < b && c > 'd'\n```\n",
       "<div class=\"code-block\" data-code=\"a%20%3C%20b%20&amp;&amp;%20c%20%3E%20%27d%27%0A\">"
       "<div class=\"code-block-header\"><span class=\"code-lang\">&lt;x&gt;" +
           header_tail +
           "<pre><code class=\"hljs language-&lt;x&gt;\">a <span class=\"hljs-punctuation\">&lt;</span> b <span "
           "class=\"hljs-operator\">&amp;&amp;</span> c <span class=\"hljs-punctuation\">&gt;</span> <span "
           "class=\"hljs-string\">&#39;d&#39;</span>\n</code></pre></div>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The converter ends every block with a line break.
    EXPECT_EQ(MustRender(c.markdown), c.want + "\n");
  }
}

TEST(MdRender, CodeEncodingKeepsOnlyTheSafeSet) {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string enc = mdrender::internal::EncodeCode(all);
  std::string kept;
  for (std::size_t i = 0; i < enc.size(); ++i) {
    if (enc[i] == '%') {
      ASSERT_LT(i + 2, enc.size());
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(enc[i + 1])) && !std::islower(enc[i + 1]));
      EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(enc[i + 2])) && !std::islower(enc[i + 2]));
      i += 2;
      continue;
    }
    kept.push_back(enc[i]);
  }
  EXPECT_EQ(kept, "$&+-.0123456789:=@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz~");
  EXPECT_EQ(mdrender::internal::EncodeCode("é/ ;,?\"'\n"), "%C3%A9%2F%20%3B%2C%3F%22%27%0A");
}

TEST(MdRender, SizeCapAndBlankInput) {
  EXPECT_EQ(MustRender(""), "");
  EXPECT_EQ(MustRender(" \n\t\r\n   \n"), "");
  EXPECT_EQ(MustRender(std::string(mdrender::kMaxBytes + 1, '\n')), "");  // blank before the cap

  std::string at_cap(mdrender::kMaxBytes, 'a');
  for (std::size_t i = 80; i < at_cap.size(); i += 81) at_cap[i] = '\n';
  auto ok = Render(at_cap);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_TRUE(ok->starts_with("<p>aaaa"));

  // Over the cap by one byte, also when nearly all of it is white space.
  for (const std::string& over : {at_cap + "b", std::string("x") + std::string(mdrender::kMaxBytes, ' ')}) {
    auto r = Render(over);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "markdown exceeds the 262144 byte render cap");
  }
}

TEST(MdRender, SafetyEdgeCases) {
  struct Case {
    const char* name;
    const char* markdown;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"raw script does not reach the output", "a <script>alert(1)</script> b", "<p>a alert(1) b</p>\n"},
      {"inline handler dropped with its element", "x <b onclick=\"alert(1)\">y</b>", "<p>x y</p>\n"},
      {"javascript link reduced to its text", "[go](javascript:alert(1))", "<p>go</p>\n"},
      {"http link kept with nofollow", "[go](https://example.com/a?b=1&c=2 \"T\")",
       "<p><a href=\"https://example.com/a?b=1&amp;c=2\" title=\"T\" rel=\"nofollow\">go</a></p>\n"},
      {"relative and mailto links kept", "[a](/docs/x) <mailto:ann@example.com>",
       "<p><a href=\"/docs/x\" rel=\"nofollow\">a</a> <a href=\"mailto:ann@example.com\" "
       "rel=\"nofollow\">mailto:ann@example.com</a></p>\n"},
      {"task list keeps the disabled checkbox", "- [x] done\n- [ ] open\n",
       "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\"> done</li>\n<li><input type=\"checkbox\" "
       "disabled=\"\"> open</li>\n</ul>\n"},
      {"one line break in a paragraph", "one\ntwo", "<p>one<br>\ntwo</p>\n"},
      {"strikethrough and autolink", "~~old~~ www.example.com",
       "<p><del>old</del> <a href=\"http://www.example.com\" rel=\"nofollow\">www.example.com</a></p>\n"},
      {"image with a data URL loses its src, keeps its alt", "![pic](data:image/png;base64,AAAA)",
       "<p><img alt=\"pic\"></p>\n"},
      {"image with an https URL kept", "![pic](https://example.com/p.png)",
       "<p><img src=\"https://example.com/p.png\" alt=\"pic\"></p>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MustRender(c.markdown), c.want);
  }
}

TEST(MdRender, SanitiserPolicy) {
  struct Case {
    const char* name;
    const char* html;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"data-role other than copy or apply removed", "<button data-role=\"run\" class=\"b\">x</button>",
       "<button class=\"b\">x</button>"},
      {"data-role values kept", "<span data-role=\"copy-code\"></span><span data-role=\"apply-code\"></span>",
       "<span data-role=\"copy-code\"></span><span data-role=\"apply-code\"></span>"},
      {"data attributes kept everywhere", "<p data-code=\"a%20b\" data-mermaid=\"m\" data-echarts=\"e\" id=\"x\">t</p>",
       "<p data-code=\"a%20b\" data-mermaid=\"m\" data-echarts=\"e\">t</p>"},
      {"comments vanish", "a<!-- secret -->b<!---->c", "abc"},
      {"unknown element dropped, text kept", "<section><font color=red>t</font></section>", "t"},
      {"script and style content dropped", "<p>a<script>x()</script><style>p{}</style>b</p>", "<p>ab</p>"},
      {"input: only checkbox type", "<input type=\"text\" class=\"c\"><input type=\"checkbox\" checked disabled>",
       "<input class=\"c\"><input type=\"checkbox\" checked=\"\" disabled=\"\">"},
      {"input without allowed attributes dropped", "<input type=\"password\" name=\"p\">", ""},
      {"a without allowed attributes reduced to text", "<a name=\"n\" href=\"javascript:x\">t</a>", "t"},
      {"a with only a title kept, no rel", "<a title=\"t\">x</a>", "<a title=\"t\">x</a>"},
      {"img kept with its allowed attributes", "<img src=\"/i.png\" alt=\"a\" width=\"2\" onload=\"x\" style=\"s\">",
       "<img src=\"/i.png\" alt=\"a\" width=\"2\">"},
      {"img with bad src kept when alt remains", "<img src=\"javascript:x\" alt=\"a\">", "<img alt=\"a\">"},
      {"attributes on disallowed places", "<p href=\"/x\" src=\"/y\" title=\"t\">x</p>", "<p>x</p>"},
      {"svg a is not an HTML a", "<svg><a href=\"/x\">t</a></svg>", "t"},
      {"text and values re-escaped", "<p class='a\"b'>1 &lt; 2 &amp; \"3\"</p>",
       "<p class=\"a&#34;b\">1 &lt; 2 &amp; &#34;3&#34;</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sanitize(c.html), c.want);
  }
}

// Where a tokenizer must split input as a browser does: tags cut off or
// unclosed, unquoted and repeated attributes, every comment form, CDATA,
// text-only elements, character references, and elements ended implicitly.
TEST(MdRender, SanitiserReadsMarkupAsABrowser) {
  struct Case {
    const char* name;
    std::string html;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unclosed elements closed at the end", "<p>a<strong>b<em>c", "<p>a<strong>b<em>c</em></strong></p>"},
      {"tag cut off by the end of input", "a<p class=\"x", "a"},
      {"end tag cut off", "<p>a</p", "<p>a</p>"},
      {"unquoted values", "<a href=/x?a=1&amp;b=2 title=t>y</a>",
       "<a href=\"/x?a=1&amp;b=2\" title=\"t\" rel=\"nofollow\">y</a>"},
      {"quoted value holding > and the other quote", "<a title='x>\"y' href=\"/z\">t</a>",
       "<a title=\"x&gt;&#34;y\" href=\"/z\" rel=\"nofollow\">t</a>"},
      {"the first of repeated attributes counts", "<a href=\"/a\" href=\"javascript:x\" title>t</a>"
       "<a href=\"javascript:x\" href=\"/b\">u</a>",
       "<a href=\"/a\" title=\"\" rel=\"nofollow\">t</a>u"},
      {"upper-case names", "<P CLASS=\"x\">a</P><IMG SRC=\"/i.png\" ALT=a>",
       "<p class=\"x\">a</p><img src=\"/i.png\" alt=\"a\">"},
      {"self-closing slash only on void elements", "<div/>x<br/><hr / >", "<div>x<br><hr></div>"},
      {"image read as img", "<image src=\"/i.png\">", "<img src=\"/i.png\">"},
      {"a lone < is text", "a < b <3 c>d<", "a &lt; b &lt;3 c&gt;d&lt;"},
      {"empty and odd comments", "a<!-->b<!--->c<!-- x --!>d<!-- -- -->e", "abcde"},
      {"comment never closed", "a<!-- <p>x</p>", "a"},
      {"declarations, processing instructions, bad end tags", "a<!DOCTYPE html>b<!x>c<?php y ?>d</ x>e</>f",
       "abcdef"},
      {"CDATA outside svg is a comment up to >", "a<![CDATA[<b>x</b>]]>c", "ax]]&gt;c"},
      {"CDATA in svg is text", "<svg><![CDATA[<p>x</p>]]></svg>y", "&lt;p&gt;x&lt;/p&gt;y"},
      {"script content ends only at its end tag", "<script>a</p><b>\"</scripts></script >x", "x"},
      {"end tags of text elements in any case", "<SCRIPT>x</ScRiPt>y<style>a</style/>b", "yb"},
      {"script never closed takes the rest", "a<script>never <p>closed</p>", "a"},
      {"a script inside a script comment keeps the outer one open",
       "<script><!--<script></script><img src=x></script>a<script><!--<script>-->b</script>c", "ac"},
      {"a script comment alone does not", "<script><!-- x </script>a<script><!-->b</script>c", "ac"},
      {"a script comment ended before the end tag", "<script><!--<script>--></script>a", "a"},
      {"textarea and title content dropped", "<textarea><p>t</p></textarea>z<title>&amp;</title>w", "zw"},
      {"plaintext takes the rest", "a<plaintext></plaintext><p>q", "a"},
      {"named, legacy and numeric references",
       "&amp;&lt;&gt;&quot;&apos;&copy &notit; &#65;&#x42;&#0;&#x80;&#xD800;&#1114112;&bogus; & &#;",
       "&amp;&lt;&gt;&#34;&#39;\xC2\xA9 \xC2\xACit; AB\xEF\xBF\xBD\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD&amp;bogus; "
       "&amp; &amp;#;"},
      {"legacy references in attributes before = or a letter stay",
       "<a title=\"&notit; &amp=x &ampx &amp; &lt\">t</a>",
       "<a title=\"&amp;notit; &amp;amp=x &amp;ampx &amp; &lt;\">t</a>"},
      {"references build a scheme", "<a href=\"jav&#x61;script&colon;x\">t</a><a href=\"&sol;ok\">u</a>",
       "t<a href=\"/ok\" rel=\"nofollow\">u</a>"},
      {"NUL dropped from text, replaced in values", std::string("a\0b<a title=\"x\0y\">c</a>", 23),
       "ab<a title=\"x\xEF\xBF\xBDy\">c</a>"},
      {"nested disallowed elements keep their text", "<section><div><font>a<b>b</b></font></div></section>",
       "<div>ab</div>"},
      {"dropped subtrees count their own nesting",
       "<noscript><noscript></noscript><p>x</p></noscript>y<object><p>z</object>w"
       "<template><template></template>v</template>u",
       "ywu"},
      {"block start ends an open paragraph", "<p>a<div>b</div>c</p>", "<p>a</p><div>b</div>c<p></p>"},
      {"li ends an open li, heading an open heading", "<ul><li>a<li><span>b</ul><h1>c<h2>d</h2>",
       "<ul><li>a</li><li><span>b</span></li></ul><h1>c</h1><h2>d</h2>"},
      {"cells end cells and imply rows and sections", "<table><tr><td>a<td>b<tr><th>c</table>",
       "<table><tbody><tr><td>a</td><td>b</td></tr><tr><th>c</th></tr></tbody></table>"},
      {"table parts outside a table dropped", "<td>x</td><tr>y", "xy"},
      {"end tag with no open element ignored, </br> a break", "<em>a</strong>b</em></br>",
       "<em>ab</em><br>"},
      {"a inside a ends the first", "<a title=a>1<a title=b>2</a>3</a>",
       "<a title=\"a\">1</a><a title=\"b\">2</a>3"},
      {"end tag does not reach past a cell", "<div><table><tr><td>x</div>y</td></tr></table>z</div>",
       "<div><table><tbody><tr><td>xy</td></tr></tbody></table>z</div>"},
      {"line feed after <pre> is not content", "<pre>\nx</pre><pre>\n\ny</pre>", "<pre>x</pre><pre>\ny</pre>"},
      {"HTML start tag leaves svg", "<svg><p>x</p></svg><svg/><p>y</p>", "<p>x</p><p>y</p>"},
      {"style in math hides its text", "<math><mi>a</mi><style>b</style></math>c", "ac"},
      {"font leaves svg only with its attributes", "<svg><font>a<font color=red>b</font>", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Sanitize(c.html), c.want);
  }
}

// Render writes the fence markup past the sanitiser's parser (as a slot);
// that is only sound while the sanitiser would leave it unchanged, for any
// code and any info string.
TEST(MdRender, SanitiserLeavesFenceMarkupUnchanged) {
  std::vector<std::string> codes;
  for (const auto& e : fs::directory_iterator(fs::path(MDRENDER_TESTDATA) / "snippets")) codes.push_back(ReadAll(e.path()));
  std::string ascii;
  for (int b = 1; b < 128; ++b) ascii.push_back(static_cast<char>(b));
  codes.push_back(ascii);
  // C1 controls, noncharacters, CR LF, other scripts, an invalid byte.
  codes.push_back("\xC2\x80\xC2\x9F\xEF\xB7\x90\xEF\xBF\xBE\xF4\x8F\xBF\xBF a\r\nb\rc \xC2\xA0 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xFF\n");
  codes.push_back("</code></pre><img src=x onerror=alert(1)><!-- x --><script>y</script>\n");
  codes.push_back("\"'><a href=javascript:x>&amp;&lt;&#0;\n");
  codes.push_back("");
  for (const char* info : {"go", "Python extra", "", "weird", "\"><b>", "mermaid", "ECHARTS", "html", "json",
                           "<script>", "a&amp;b"}) {
    for (const auto& code : codes) {
      const std::string markup = mdrender::internal::FenceMarkup(info, code);
      ASSERT_EQ(Sanitize(markup), markup) << "info " << info << " code " << code.substr(0, 40);
    }
  }
}

TEST(MdRender, SlotsStandOnlyForTheirMarkup) {
  const std::vector<std::string> slots = {"<p>zero</p>", "<p>one</p>"};
  EXPECT_EQ(Sanitize("<div data-mdrender-slot=\"1\"></div><div data-mdrender-slot=\"0\">x</div>", slots),
            "<p>one</p><p>zero</p>");
  EXPECT_EQ(Sanitize("<div data-mdrender-slot=\"2\"></div><div data-mdrender-slot=\"1x\"></div>", slots),
            "<div></div><div></div>");
  EXPECT_EQ(Sanitize("<div data-mdrender-slot=\"0\"></div>"), "<div></div>");
  // Markdown cannot write a slot: raw HTML does not pass the converter.
  EXPECT_EQ(MustRender("<div data-mdrender-slot=\"0\"></div>\n\n```go\nx\n```\n").find("<p>zero"),
            std::string::npos);
}

// Messages stitched from hostile and ordinary pieces: each output is a
// fixed point of the sanitiser (anything outside the allow list would be
// changed by a second pass) and holds no comment or script.
TEST(MdRender, RandomMessagesAreSanitiserFixedPoints) {
  std::vector<std::string> pieces = {"# h\n", "> q\n", "- [ ] t\n", "1. n\n", "| a | b |\n|---|---|\n| c | d |\n",
                                     "```go\nx := \"<b>\"\n```\n", "```\n<script>\n```\n", "    code <i>\n",
                                     "**b** _e_ ~~s~~ `c`", "[l](/x \"t\")", "<https://e.com>", "www.e.com", "\n\n",
                                     "\n", "&amp; &lt; &#0; &#x41;", "<!-- c -->", "line  \nbreak"};
  for (const auto& c : mdrendertest::MarkdownCorpus()) pieces.push_back(c.input);
  for (const auto& c : mdrendertest::HtmlCorpus()) pieces.push_back(c.input);
  std::mt19937 rng(20261219);
  for (int i = 0; i < 1500; ++i) {
    std::string md;
    const int n = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < n; ++k) md += pieces[rng() % pieces.size()];
    const std::string out = MustRender(md);
    SCOPED_TRACE(md);
    ASSERT_EQ(Sanitize(out), out);
    ASSERT_EQ(out.find("<!--"), std::string::npos);
    ASSERT_EQ(out.find("<script"), std::string::npos);
  }
}

// Render from many threads at once gives what it gives on one.
TEST(MdRender, ConcurrentRendersAgree) {
  std::vector<std::string> inputs;
  for (const auto& e : fs::directory_iterator(fs::path(MDRENDER_TESTDATA) / "golden")) {
    if (e.path().extension() == ".md") inputs.push_back(ReadAll(e.path()));
  }
  for (const auto& c : mdrendertest::MarkdownCorpus()) inputs.push_back(c.input);
  std::vector<std::string> want;
  for (const auto& in : inputs) want.push_back(MustRender(in));
  std::atomic<int> mismatches{0};
  std::mutex mu;
  std::set<std::size_t> bad;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          auto r = Render(inputs[i]);
          if (!r.ok() || *r != want[i]) {
            ++mismatches;
            std::lock_guard lock(mu);
            bad.insert(i);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  for (auto i : bad) ADD_FAILURE() << "differs: " << inputs[i].substr(0, 80);
}

TEST(MdRender, URLSchemes) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://example.com/x", true},
      {"HTTP://EXAMPLE.COM", true},
      {"mailto:a@b.c", true},
      {"/relative/path?q=1#f", true},
      {"relative.html", true},
      {"//host/proto-relative", true},
      {"#anchor", true},
      {"a/b:c", true},  // colon after the first slash: a path
      {"  https://padded.example  ", true},
      {"", false},
      {"   ", false},
      {"javascript:alert(1)", false},
      {"JaVaScRiPt:alert(1)", false},
      {"java\tscript:alert(1)", false},
      {"java\nscript:alert(1)", false},
      {"java script:alert(1)", false},
      {"\x01javascript:alert(1)", false},
      {" \x0Bjavascript:x", false},
      {"data:text/html,x", false},
      {"vbscript:x", false},
      {"file:///etc/passwd", false},
      {"ftp://example.com", false},
      {"1http:x", false},  // a colon that ends no valid scheme
      {"%zz", false},
      {"/a%2", false},
      {"/a%2F", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(URLAllowed(c.url), c.allowed);
  }
}

TEST(MdRender, DeepNestingIsRefusedNotCrashed) {
  auto shallow = Render(std::string(100, '>') + " x");
  ASSERT_TRUE(shallow.ok());
  EXPECT_NE(shallow->find("<blockquote>"), std::string::npos);

  for (const std::string& deep : {std::string(200, '>') + " x", std::string(100000, '>') + " x",
                                  std::string(30000, '*') + "x" + std::string(30000, '*'),
                                  [] {
                                    std::string s;
                                    for (int i = 0; i < 300; ++i) s += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- x\n";
                                    return s;
                                  }()}) {
    auto r = Render(deep);
    if (r.ok()) continue;  // cmark may flatten a shape instead of nesting it
    EXPECT_EQ(r.error().Text(), "markdown nests deeper than 128 levels");
  }
  auto r = Render(std::string(200, '>') + " x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "markdown nests deeper than 128 levels");
}

// Inputs built to make a backtracking or rereading lexer quadratic: every
// lexer still finishes a quarter megabyte of each at once (a quadratic
// reading of these takes minutes).
TEST(MdRender, NoCodeBlockStallsTheLexers) {
  const std::vector<std::string> unit = {"\"\\", "'\\", "/*", "<!--", "/[", "$'\\", "a.", "a,", "`",
                                         "&", "<?", "<!", "\"\\\"", "${", "a=\\"};
  const auto& h = Highlighter::Default();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& u : unit) {
    std::string code;
    while (code.size() < 64 * 1024) code += u;
    for (const auto* lexer : h.Fallbacks()) {
      auto t = lexer->Tokenise(code);
      std::size_t covered = 0;
      for (const auto& tok : t.tokens) covered += tok.text.size();
      EXPECT_EQ(covered, code.size()) << lexer->Name() << " on " << u;
    }
  }
  // One word as long as the block, wherever a lexer may be reading it.
  for (const std::string prefix : {"", "\"", "'", "`", "#", "-- ", "//", "/*", "<", "<a ", "$", "@", "[", "0x"}) {
    const std::string code = prefix + std::string(64 * 1024, 'a');
    for (const auto* lexer : h.Fallbacks()) {
      auto t = lexer->Tokenise(code);
      std::size_t covered = 0;
      for (const auto& tok : t.tokens) covered += tok.text.size();
      EXPECT_EQ(covered, code.size()) << lexer->Name() << " after " << prefix;
    }
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(MdRender, LexerLookup) {
  const auto& h = Highlighter::Default();
  struct Case {
    const char* language;
    const char* lexer;  // "" for none
  };
  const std::vector<Case> cases = {
      {"go", "go"},          {"golang", "go"},      {"js", "javascript"}, {"mjs", "javascript"},
      {"ts", "typescript"},  {"py", "python"},      {"python3", "python"}, {"sh", "bash"},
      {"zsh", "bash"},       {"yml", "yaml"},       {"htm", "html"},      {"cfg", "ini"},
      {"main.go", "go"},     {"setup.py", "python"}, {".bashrc", "bash"},  {"json", "json"},
      {"PY", "python"},      {"text", "plaintext"}, {"patch", "diff"},    {"notes.txt", "plaintext"},
      {"cobol", ""},         {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const auto* l = h.Lookup(c.language);
    EXPECT_EQ(l == nullptr ? std::string() : std::string(l->Name()), c.lexer);
  }
  EXPECT_EQ(h.Detect("lorem ipsum dolor\n"), nullptr);
  ASSERT_NE(h.Detect("func f() {}\n"), nullptr);
  EXPECT_EQ(h.Detect("func f() {}\n")->Name(), "go");
}

}  // namespace
