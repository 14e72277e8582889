// The nesting estimate read before parsing: against the parser's own tree
// on shapes that nest and shapes that only look as if they did, and a page
// of a hundred thousand nested elements refused at once on a small stack.

#include <gumbo.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "htmlmd/htmlmd.hpp"

namespace htmlmd {
namespace {

// The deepest element of the parser's tree (the html element is 1).
std::size_t ParsedDepth(const std::string& html) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  std::size_t deepest = 0;
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{out->root, 1}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) {
      const auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type == GUMBO_NODE_ELEMENT || k->type == GUMBO_NODE_TEMPLATE) stack.push_back({k, d + 1});
    }
  }
  // The tree is freed here with small depths only.
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return deepest;
}

// A page made of `prefix` and `unit` repeated (the unit sees its number).
struct Shape {
  std::string name;
  std::string prefix;
  std::function<std::string(int)> unit;
};

std::string Repeat(const std::string& prefix, const std::function<std::string(int)>& unit, int n) {
  std::string out = prefix;
  for (int i = 0; i < n; ++i) out += unit(i);
  return out;
}

TEST(NestingEstimate, NeverBelowTheParserOnShapesThatNest) {
  const std::vector<Shape> cases = {
      {"plain divs", "", [](int) { return "<div>"; }},
      {"self-closing syntax on a div opens it", "", [](int) { return "<div/>"; }},
      {"an end tag blocked by a special element", "", [](int) { return "<x><div></x>"; }},
      {"li end tag outside its list scope", "", [](int) { return "<li><ul></li>"; }},
      {"li that a section keeps open", "", [](int) { return "<li><section><li>"; }},
      {"tables in cells", "", [](int) { return "<table><td>"; }},
      {"formatting reopened in each paragraph", "", [](int i) { return "<p><b class=c" + std::to_string(i) + ">x</p>"; }},
      {"end tag hidden in a textarea", "", [](int) { return "<textarea></div></textarea><div>"; }},
      {"end tags hidden in escaped script", "", [](int) { return "<div><script><!--<script></script></div></script>"; }},
      {"empty comment", "", [](int) { return "<!--><div>"; }},
      {"quote inside an attribute name", "", [](int) { return "<div x\"y>"; }},
      {"a '>' inside a quoted value", "", [](int) { return "<div title='a>b'><span>"; }},
      {"divs inside svg", "<svg>", [](int) { return "<g/><div>"; }},
      {"unknown elements", "", [](int) { return "<custom-el>"; }},
  };
  for (const Shape& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = Repeat(c.prefix, c.unit, 300);
    const std::size_t parsed = ParsedDepth(html);
    ASSERT_GT(parsed, 250u) << "the shape nests";
    // The estimate leaves out html, body and a raw-text leaf (a script).
    EXPECT_TRUE(NestsDeeperThan(html, parsed - 4)) << parsed;
  }
}

TEST(NestingEstimate, FlatPagesThatLookNestedPass) {
  const std::vector<Shape> cases = {
      {"unclosed list items", "<ul>", [](int) { return "<li>item"; }},
      {"unclosed paragraphs", "", [](int) { return "<p>para"; }},
      {"paragraphs closed by blocks", "", [](int) { return "<p>a<div>b</div>"; }},
      {"unclosed cells and rows", "<table>", [](int) { return "<tr><td>a<td>b"; }},
      {"unclosed formatting in list items", "<ul>", [](int) { return "<li><b>a<p>b"; }},
      {"unclosed formatting in cells", "<table>", [](int) { return "<tr><td><font color=red>x"; }},
      {"the same bold reopened", "", [](int) { return "<p><b>x</p>"; }},
      {"misnested inline in a block", "", [](int) { return "<div><span>x</div>"; }},
      {"self-closing shapes in svg", "", [](int) { return "<svg><path d='M0 0'/><circle r=1 /></svg>"; }},
      {"tags in comments", "", [](int) { return "<!-- <div><div> --><i>x</i>"; }},
      {"tags in script", "", [](int) { return "<script>if (a<b) w(\"<div><div>\")</script>"; }},
      {"tags in style and title", "", [](int) { return "<style>div>p{}</style><title><div></title>"; }},
      {"headings run into each other", "", [](int) { return "<h2>a<h3>b"; }},
      {"options", "<select>", [](int) { return "<option>a<optgroup><option>b"; }},
      {"void elements", "", [](int) { return "<br><img src=x><input><hr><meta charset=utf-8>"; }},
  };
  for (const Shape& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string html = Repeat(c.prefix, c.unit, 1000);
    EXPECT_LE(ParsedDepth(html), 12u) << "the shape is flat";
    EXPECT_FALSE(NestsDeeperThan(html, 20));
  }
}

// Runs `fn` on a thread with a 256 KiB stack, as small as a worker's.
void OnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  auto* arg = new std::function<void()>(fn);
  ASSERT_EQ(pthread_create(&t, &attr,
                           [](void* p) -> void* {
                             auto* f = static_cast<std::function<void()>*>(p);
                             (*f)();
                             delete f;
                             return nullptr;
                           },
                           arg),
            0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(NestingEstimate, AHundredThousandNestedDivsAreRefusedBeforeParsing) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<div>";
  html += "x";
  global::Result<std::string> md = std::string();
  const auto start = std::chrono::steady_clock::now();
  // The parser would take about a minute here and its clean-up would
  // overflow this stack.
  OnSmallStack([&] { md = HTMLToMarkdown(html); });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(md.ok());
  EXPECT_EQ(md.error().Text(), "elements nested deeper than 512");
  EXPECT_LT(took, std::chrono::seconds(2));
}

}  // namespace
}  // namespace htmlmd
