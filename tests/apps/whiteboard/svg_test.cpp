// The SVG rewrite with hostile samples, the sniffing test and the size
// reader. Every rewritten document is checked by xmllint as well-formed.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/whiteboard/svg.hpp"

namespace whiteboard {
namespace {

constexpr const char* kXmllint = "/usr/bin/xmllint";

// Whether xmllint reads `doc` as well-formed XML without loading anything
// from outside.
bool WellFormed(const std::string& doc) {
  std::string path = testing::TempDir() + "/svg-XXXXXX";
  const int fd = ::mkstemp(path.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  ::close(fd);
  const std::string cmd = std::string(kXmllint) + " --noout --nonet " + path + " 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  ::unlink(path.c_str());
  return rc == 0;
}

constexpr std::string_view kOpen = R"svg(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink">)svg";

std::string Doc(std::string_view inner) { return std::string(kOpen) + std::string(inner) + "</svg>"; }

TEST(WhiteboardSVG, RewritesToTheSafeSubset) {
  struct Case {
    std::string name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"script and its text go, the rect stays", Doc("<script>alert(1)</script><rect/>"), Doc("<rect></rect>")},
      {"event handlers in any case",
       Doc(R"svg(<rect onload="x()" onClick="y()" ONMOUSEOVER="z()" width="5" o="1"/>)svg"),
       Doc(R"svg(<rect width="5" o="1"></rect>)svg")},
      {"javascript: with white space inside",
       Doc("<rect fill=\"java\nscript:alert(1)\" title=\"JavaScript :x\" alt=\"javascript is fine\"/>"),
       Doc(R"svg(<rect alt="javascript is fine"></rect>)svg")},
      {"links: fragment and embedded PNG kept, web and SVG data dropped",
       Doc(R"svg(<use href="#a"/><use xlink:href=" #b"/><image href="data:image/png;base64,iVBO"/>)svg"
           R"svg(<image xlink:href="https://evil.example/x.png"/><image href="data:image/svg+xml;base64,PHN2Zz4="/>)svg"
           R"svg(<use href="//evil.example/#a"/>)svg"),
       Doc(R"svg(<use href="#a"></use><use xlink:href=" #b"></use><image href="data:image/png;base64,iVBO"></image>)svg"
           R"svg(<image></image><image></image><use></use>)svg")},
      {"style attributes",
       Doc(R"svg(<rect style="fill:url(#grad)"/><rect style="fill:url( 'https://x.example/a')"/>)svg"
           R"svg(<rect style="fill:url()"/><rect style="background:image-set('a.png' 1x)"/>)svg"
           R"svg(<rect style="fill:u\72l(https://x.example/)"/><rect style="x:expression (alert(1))"/>)svg"),
       Doc(R"svg(<rect style="fill:url(#grad)"></rect><rect></rect><rect></rect><rect></rect><rect></rect>)svg"
           R"svg(<rect></rect>)svg")},
      {"style elements keep safe text and lose the rest",
       Doc("<style>.a{fill:url(#g)} a&gt;b{}</style><style>@import 'https://x.example/s.css';</style>"
           "<style>@font-face{src(x)}</style><style><![CDATA[.b{fill:url(http://x.example)}]]></style>"),
       Doc("<style>.a{fill:url(#g)} a&gt;b{}</style><style></style><style></style><style></style>")},
      {"foreignObject goes with its subtree, the group stays",
       Doc("<g id=\"k\"><foreignObject><div xmlns=\"http://www.w3.org/1999/xhtml\"><rect/>hi</div>"
           "</foreignObject><circle r=\"2\"/></g>"),
       Doc(R"svg(<g id="k"><circle r="2"></circle></g>)svg")},
      {"animation, filter primitives and unknown elements are dropped",
       Doc(R"svg(<rect><set attributeName="href" to="javascript:x"/><animate/></rect><feImage href="https://x"/>)svg"
           R"svg(<filter><feGaussianBlur/></filter><iframe/>)svg"),
       Doc("<rect></rect><filter></filter>")},
      {"comments, doctype and processing instructions vanish; the declaration is fixed",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!DOCTYPE svg><!-- hi -->" + Doc("<?php x ?><text>\xe9</text>"),
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + Doc("<text>\xc3\xa9</text>")},
      {"prefixes stay as written",
       R"svg(<s:svg xmlns:s="http://www.w3.org/2000/svg"><s:rect s:width="1"/><s:script/></s:svg>)svg",
       R"svg(<s:svg xmlns:s="http://www.w3.org/2000/svg"><s:rect s:width="1"></s:rect></s:svg>)svg"},
      {"text and values are escaped",
       Doc("<text x='a\"b&lt;c&#9;'>1 &lt; 2 &amp; 'q'\n</text>"),
       Doc("<text x=\"a&#34;b&lt;c&#x9;\">1 &lt; 2 &amp; &#39;q&#39;&#xA;</text>")},
  };
  for (const Case& c : cases) {
    auto got = SanitizeSVG(c.in);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.out) << c.name;
    if (::access(kXmllint, X_OK) == 0) {
      EXPECT_TRUE(WellFormed(*got)) << c.name << ": " << *got;
    }
  }
}

TEST(WhiteboardSVG, RefusesWhatItCannotReadSafely) {
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE svg [<!ENTITY a \"lol\">";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string("<!ENTITY ") + c + " \"";
    for (int i = 0; i < 10; ++i) laughs += std::string("&") + static_cast<char>(c - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><svg>&j;</svg>";
  struct Case {
    std::string name;
    std::string in;
    const global::Error* want;
  };
  const std::vector<Case> cases = {
      {"an HTML page", "<html><body><svg></svg></body></html>", &kSVGRootNotSVG},
      {"a billion laughs", laughs, &kSVGNotWellFormed},
      {"one declared entity", R"svg(<!DOCTYPE svg [<!ENTITY x "y">]><svg>&x;</svg>)svg", &kSVGNotWellFormed},
      {"an external entity",
       R"svg(<!DOCTYPE svg [<!ENTITY x SYSTEM "file:///etc/passwd">]><svg>&x;</svg>)svg", &kSVGNotWellFormed},
      {"an undeclared entity", Doc("<text>a&nbsp;b</text>"), &kSVGNotWellFormed},
      {"an undeclared entity with an outside DTD",
       R"svg(<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">)svg" +
           Doc("<text>a&nbsp;b</text>"),
       &kSVGNotWellFormed},
      {"end tags that do not match their start tags", Doc("<g></rect><rect></g>"), &kSVGNotWellFormed},
      {"an end tag without its start", Doc("</g>"), &kSVGNotWellFormed},
      {"unclosed", std::string(kOpen) + "<g>", &kSVGNotWellFormed},
      {"empty", "", &kSVGNotWellFormed},
      {"two roots", Doc("") + "<svg></svg>", &kSVGNotWellFormed},
  };
  for (const Case& c : cases) {
    auto got = SanitizeSVG(c.in);
    ASSERT_FALSE(got.ok()) << c.name << ": " << *got;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.name << ": " << got.error().Text();
  }
}

TEST(WhiteboardSVG, SniffingAndSize) {
  struct Sniff {
    std::string in;
    bool svg;
  };
  std::string many_comments;
  for (int i = 0; i < 70; ++i) many_comments += "<!-- c -->";
  for (const Sniff& s : std::vector<Sniff>{
           {Doc(""), true},
           {"\xEF\xBB\xBF" + Doc(""), true},
           {"<?xml version=\"1.0\"?>\n<!-- x --><!DOCTYPE svg>\n  <svg/>", true},
           {"<x:svg xmlns:x=\"u\"/>", true},
           {"<SVG/>", false},
           {"text first " + Doc(""), false},
           {"<html><svg/></html>", false},
           {"\x89PNG\r\n\x1a\n", false},
           {many_comments + "<svg/>", false},
           {std::string(kOpen) + std::string(1 << 20, 'x'), true},
       }) {
    EXPECT_EQ(LooksLikeSVG(s.in), s.svg) << s.in.substr(0, 60);
  }

  struct Size {
    std::string root;
    std::pair<int, int> want;
  };
  for (const Size& s : std::vector<Size>{
           {R"svg(<svg width="100" height="50px">)svg", {100, 50}},
           {R"svg(<svg width=" 7.5 px" height=".4">)svg", {8, 0}},
           {R"svg(<svg width="50%" height="10" viewBox="0,0,640,480">)svg", {640, 480}},
           {R"svg(<svg viewBox="0 0 10.4 0.6">)svg", {10, 1}},
           {R"svg(<svg viewBox="0 0 -1 5">)svg", {0, 0}},
           {R"svg(<svg width="1e3" height="10">)svg", {0, 0}},
           {R"svg(<svg>)svg", {0, 0}},
       }) {
    EXPECT_EQ(SVGSize(s.root + "</svg>"), s.want) << s.root;
  }
  EXPECT_EQ(ParseSVGLength("12"), 12);
  EXPECT_EQ(ParseSVGLength(" 2.5 px "), 3);
  for (const char* refused : {"0", "3.px", "-3", "5em", "", "px", "1.2.3"}) {
    EXPECT_FALSE(ParseSVGLength(refused).has_value()) << refused;
  }
}

}  // namespace
}  // namespace whiteboard
