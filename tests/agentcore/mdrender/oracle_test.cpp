// The renderer against outside references: Debian's python3-pygments for
// the token classes of the fallback languages, python3-html5lib for the
// allow list over the XSS corpus, and urllib for the code encoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentcore/mdrender/internal/highlight.hpp"
#include "agentcore/mdrender/internal/sanitize.hpp"
#include "agentcore/mdrender/mdrender.hpp"
#include "support/run_process.hpp"
#include "xss_corpus.hpp"

namespace {

namespace fs = std::filesystem;
using mdrender::internal::Highlighter;
constexpr const char* kPython = "/usr/bin/python3";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool HasModule(const char* module) {
  return testsupport::RunProcess({kPython, "-c", std::string("import ") + module}).status == 0;
}

nlohmann::json RunScript(const std::string& script, const nlohmann::json& input) {
  auto r = testsupport::RunProcess({kPython, std::string(MDRENDER_TESTDIR) + "/" + script}, input.dump());
  EXPECT_EQ(r.status, 0) << r.out;
  if (r.status != 0) return nullptr;
  return nlohmann::json::parse(r.out);
}

// Keyword, string, number and comment classes of every character of a
// snippet of each fallback language, ours against pygments' tokens mapped
// through our own table.
TEST(MdRenderOracle, TokenClassesAgreeWithPygments) {
  if (!HasModule("pygments")) GTEST_SKIP() << "python3-pygments not installed (scripts/install-deps.sh)";
  const auto& h = Highlighter::Default();
  nlohmann::json req;
  req["table"] = nlohmann::json::array();
  for (const auto& r : mdrender::internal::ClassRules()) {
    req["table"].push_back({std::string(r.category), std::string(r.css_class), r.subtree});
  }
  std::vector<std::string> codes;
  std::vector<std::vector<std::string>> ours;
  for (const auto* lexer : h.Fallbacks()) {
    const std::string code =
        ReadAll(fs::path(MDRENDER_TESTDATA) / "snippets" / (std::string(lexer->Name()) + ".txt"));
    ASSERT_FALSE(code.empty()) << lexer->Name();
    codes.push_back(code);
    req["snippets"].push_back({{"lexer", std::string(lexer->Name())}, {"code", code}});
    std::vector<std::string> classes;
    auto toks = lexer->Tokenise(code);
    EXPECT_FALSE(toks.had_error) << lexer->Name();
    for (const auto& t : toks.tokens) {
      classes.insert(classes.end(), t.text.size(), std::string(mdrender::internal::ClassFor(t.cat)));
    }
    ours.push_back(std::move(classes));
  }
  const auto theirs = RunScript("pygments_classes.py", req);
  ASSERT_TRUE(theirs.is_array());
  ASSERT_EQ(theirs.size(), ours.size());
  const std::vector<std::string> compared = {"hljs-keyword", "hljs-string", "hljs-number", "hljs-comment"};
  auto restrict = [&](const std::string& c) {
    return std::find(compared.begin(), compared.end(), c) != compared.end() ? c : std::string();
  };
  for (std::size_t s = 0; s < ours.size(); ++s) {
    const std::string name(h.Fallbacks()[s]->Name());
    SCOPED_TRACE(name);
    ASSERT_EQ(theirs[s].size(), ours[s].size());
    std::set<std::string> seen;
    int mismatches = 0;
    for (std::size_t i = 0; i < ours[s].size() && mismatches < 5; ++i) {
      const std::string a = restrict(ours[s][i]);
      const std::string b = restrict(theirs[s][i].get<std::string>());
      if (!a.empty()) seen.insert(a);
      if (a != b) {
        ++mismatches;
        ADD_FAILURE() << "byte " << i << " (" << codes[s].substr(i > 10 ? i - 10 : 0, 20) << "): ours " << a
                      << ", pygments " << b;
      }
    }
    // Each snippet exercises the classes it is compared on.
    EXPECT_TRUE(seen.count("hljs-string") || seen.count("hljs-comment")) << name;
  }
}

// Every output of the XSS corpus, read by html5lib as a browser would,
// holds only allowed elements, attributes and URL schemes, and no comment.
TEST(MdRenderOracle, XssCorpusPassesHtml5libAllowList) {
  if (!HasModule("html5lib")) GTEST_SKIP() << "python3-html5lib not installed (scripts/install-deps.sh)";
  nlohmann::json outputs = nlohmann::json::array();
  for (const auto& c : mdrendertest::MarkdownCorpus()) {
    auto r = mdrender::Render(c.input);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    outputs.push_back({{"name", std::string("md/") + c.name}, {"html", *r}});
  }
  for (const auto& c : mdrendertest::HtmlCorpus()) {
    outputs.push_back({{"name", std::string("html/") + c.name}, {"html", mdrender::internal::Sanitize(c.input)}});
  }
  // The checker must catch what it looks for: unsanitised inputs fail it.
  outputs.push_back({{"name", "control/raw"}, {"html", "<p onclick=\"x\"><a href=\"javascript:x\">a</a><!--c--></p>"}});
  const auto verdicts = RunScript("html5lib_allowlist.py", outputs);
  ASSERT_TRUE(verdicts.is_object());
  for (const auto& o : outputs) {
    const std::string name = o["name"];
    SCOPED_TRACE(name + ": " + o["html"].get<std::string>());
    ASSERT_TRUE(verdicts.contains(name));
    if (name.starts_with("control/")) {
      EXPECT_FALSE(verdicts[name].empty());
    } else {
      EXPECT_TRUE(verdicts[name].empty()) << verdicts[name].dump();
    }
  }
}

// The code of fenced blocks comes back exactly through urllib's unquote of
// the attribute as an HTML parser reads it.
TEST(MdRenderOracle, CodeEncodingReversedByUnquote) {
  std::vector<std::string> codes = {
      "x := \"a/b\" // c\n",
      "a & b &amp; c; d, e? f=g+h @i ~j $k :l\n",
      "tab\there\r\nquote ' \" back\\slash %20 %zz\n",
      "unicode: é ü 中文 😀\n",
  };
  std::string all;
  for (int b = 1; b < 128; ++b) {
    if (b != '\r' && b != '`') all.push_back(static_cast<char>(b));  // cmark normalises CR; ` would end the fence
  }
  codes.push_back(all + "\n");
  nlohmann::json cases = nlohmann::json::array();
  for (const auto& code : codes) {
    for (const char* lang : {"go", "mermaid", "echarts", ""}) {
      const std::string md = std::string("~~~") + lang + "\n" + code + "~~~\n";
      auto r = mdrender::Render(md);
      ASSERT_TRUE(r.ok()) << r.error().Text();
      std::string want = code;
      // cmark turns a CR LF line ending into LF, the block's lines as they stand.
      for (std::size_t p; (p = want.find("\r\n")) != std::string::npos;) want.erase(p, 1);
      cases.push_back({{"html", *r}, {"code", want}});
    }
  }
  const auto got = RunScript("unquote_code.py", cases);
  ASSERT_TRUE(got.is_array());
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i]["html"].get<std::string>());
    EXPECT_EQ(got[i], cases[i]["code"]);
  }
}

}  // namespace
