// The tokenizer sanitiser against the tree-built one it replaced. On what
// the renderer gives it (the converter's HTML in safe mode, for the golden
// and hostile messages and for messages stitched at random) and on the
// hostile HTML corpus, both write the same bytes. On tag soup (raw HTML let
// through the converter, HTML pieces stitched at random) a tree builder
// moves and reopens elements where a tokenizer cannot; there the tree pass
// reads the tokenizer's output back unchanged, so what the client parses
// is what the sanitiser wrote.
#include <gtest/gtest.h>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agentcore/mdrender/internal/sanitize.hpp"
#include "tree_sanitize.hpp"
#include "xss_corpus.hpp"

namespace {

namespace fs = std::filesystem;
using mdrender::internal::Sanitize;
using mdrendertest::TreeSanitize;

// cmark-gfm with the renderer's options and extensions; `raw` lets raw
// HTML through, as an input that reached the sanitiser without the
// converter's safe mode would.
std::string Convert(const std::string& md, bool raw) {
  cmark_gfm_core_extensions_ensure_registered();
  const int options = CMARK_OPT_HARDBREAKS | CMARK_OPT_VALIDATE_UTF8 | (raw ? CMARK_OPT_UNSAFE : 0);
  cmark_parser* parser = cmark_parser_new(options);
  for (const char* name : {"table", "strikethrough", "autolink", "tasklist"}) {
    cmark_parser_attach_syntax_extension(parser, cmark_find_syntax_extension(name));
  }
  cmark_parser_feed(parser, md.data(), md.size());
  cmark_node* root = cmark_parser_finish(parser);
  char* html = cmark_render_html(root, options, cmark_parser_get_syntax_extensions(parser));
  std::string out(html);
  std::free(html);
  cmark_node_free(root);
  cmark_parser_free(parser);
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts the inputs on which `got` and `want` differ, reporting the first few.
struct Diff {
  int inputs = 0;
  int differing = 0;
  void Check(const std::string& what, const std::string& input, const std::string& got, const std::string& want) {
    ++inputs;
    if (got == want) return;
    if (++differing <= 5) {
      ADD_FAILURE() << what << "\n input: " << input << "\n tokens: " << got << "\n tree:   " << want;
    }
  }
  // Both passes over `html`.
  void Same(const std::string& what, const std::string& html) { Check(what, html, Sanitize(html), TreeSanitize(html)); }
  // The tree pass over the tokenizer pass's output of `html`.
  void ReadsBack(const std::string& what, const std::string& html) {
    const std::string out = Sanitize(html);
    Check(what, html, out, TreeSanitize(out));
  }
};

// Where the hostile HTML corpus reads differently, and why. Both outputs
// run no script (the browser test holds every output to that).
struct Divergence {
  const char* name;
  const char* why;
};
constexpr Divergence kDivergences[] = {
    // gumbo 0.10 leaves the img inside svg's style in the svg namespace and
    // the tree pass drops it; a browser (and html5lib) breaks out of
    // foreign content at img, as the tokenizer pass does.
    {"svg_style_breakout", "img breaks out of foreign content"},
};

bool Diverges(std::string_view name) {
  for (const auto& d : kDivergences) {
    if (name == d.name) return true;
  }
  return false;
}

std::vector<std::string> MarkdownPieces() {
  std::vector<std::string> pieces = {
      "# h\n", "> q\n", "- [ ] t\n", "- [x] done\n", "1. n\n", "| a | b |\n|---|---|\n| c | d |\n",
      "```go\nx := \"<b>\"\n```\n", "```\n<script>\n```\n", "    code <i>\n", "**b** _e_ ~~s~~ `c`",
      "[l](/x \"t\")", "![i](/i.png \"t\")", "<https://e.com>", "www.e.com", "\n\n", "\n", "&amp; &lt; &#0; &#x41;",
      "<!-- c -->", "line  \nbreak", "***\n", "<b>x</b>", "<p>", "</p>", "<div class=\"k\">", "</div>",
      "<span>", "</span>", "<em>", "</em>", "<li>", "<table><tr><td>", "</td></tr></table>", "<br/>",
  };
  for (const auto& c : mdrendertest::MarkdownCorpus()) pieces.push_back(c.input);
  return pieces;
}

std::string Stitch(const std::vector<std::string>& pieces, int most, std::mt19937& rng) {
  std::string s;
  for (int k = 0, n = 1 + static_cast<int>(rng() % most); k < n; ++k) s += pieces[rng() % pieces.size()];
  return s;
}

TEST(SanitiseDiff, RendererInputAndHostileCorpusGiveTheSameBytes) {
  Diff d;
  int diverging = 0;
  for (const auto& c : mdrendertest::HtmlCorpus()) {
    if (Diverges(c.name)) {
      // A listed divergence that no longer diverges is taken off the list.
      EXPECT_NE(Sanitize(c.input), TreeSanitize(c.input)) << c.name;
      ++diverging;
      continue;
    }
    d.Same(std::string("html ") + c.name, c.input);
  }
  EXPECT_EQ(diverging, static_cast<int>(std::size(kDivergences)));
  for (const auto& c : mdrendertest::MarkdownCorpus()) d.Same(std::string("converted ") + c.name, Convert(c.input, false));
  int golden = 0;
  for (const auto& e : fs::directory_iterator(fs::path(MDRENDER_TESTDATA) / "golden")) {
    if (e.path().extension() != ".md") continue;
    ++golden;
    d.Same("golden " + e.path().filename().string(), Convert(ReadAll(e.path()), false));
  }
  EXPECT_GT(golden, 0);
  const auto pieces = MarkdownPieces();
  std::mt19937 rng(20261220);
  for (int i = 0; i < 2000; ++i) {
    const std::string md = Stitch(pieces, 8, rng);
    d.Same("message " + md, Convert(md, false));
  }
  EXPECT_EQ(d.differing, 0) << "of " << d.inputs;
}

TEST(SanitiseDiff, TagSoupOutputReadsBackAsWritten) {
  std::vector<std::string> html_pieces = {
      "<p>", "</p>", "<div>", "</div>", "<span class=\"a\">", "</span>", "<strong>", "</strong>", "<em>", "</em>",
      "<ul>", "</ul>", "<ol>", "</ol>", "<li>", "</li>", "<h2>", "</h2>", "<pre>", "</pre>", "<code>", "</code>",
      "<blockquote>", "</blockquote>", "<a href=\"/x\" title=t>", "</a>", "<img src=/i.png alt=a>", "<br>",
      "<hr>", "<input type=checkbox checked disabled>", "<button data-role=\"copy-code\">", "</button>",
      "text ", "a &amp; b ", "&lt;x&gt; ", "&copy ", "\n",
      "<!-- c -->", "<b>", "</b>", "<i>", "</i>",
  };
  // No table pieces here: text a tag soup leaves directly inside a table
  // stays there in the tokenizer pass, where a tree builder moves it before
  // the table (the converter writes no such text).
  for (const auto& c : mdrendertest::HtmlCorpus()) html_pieces.push_back(c.input);
  Diff d;
  for (const auto& c : mdrendertest::HtmlCorpus()) d.ReadsBack(std::string("html ") + c.name, c.input);
  for (const auto& c : mdrendertest::MarkdownCorpus()) {
    d.ReadsBack(std::string("as html ") + c.name, c.input);
    d.ReadsBack(std::string("converted raw ") + c.name, Convert(c.input, true));
  }
  const auto md_pieces = MarkdownPieces();
  std::mt19937 rng(20261221);
  int foreign_tables = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string html = Convert(Stitch(md_pieces, 8, rng), true);
    // Text the tokenizer pass leaves directly inside a table (here one
    // opened inside MathML's mtext) a tree builder moves before it.
    if (html.find("<mtext><table") != std::string::npos) {
      ++foreign_tables;
      continue;
    }
    d.ReadsBack("raw message", html);
    d.ReadsBack("soup", Stitch(html_pieces, 10, rng));
  }
  EXPECT_LT(foreign_tables, 400);
  EXPECT_EQ(d.differing, 0) << "of " << d.inputs;
}

}  // namespace
