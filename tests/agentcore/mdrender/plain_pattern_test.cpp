// The plain-pattern matcher against RE2: the same match, length and groups
// at every position of code, random text and text above ASCII, for every
// rule of every lexer it takes and for a table of patterns that probe its
// limits; and the patterns whose counts could end more than one way are
// left to RE2.
#include "agentcore/mdrender/internal/plain_pattern.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "agentcore/mdrender/internal/highlight.hpp"

namespace {

using mdrender::internal::Highlighter;
using mdrender::internal::Lexer;
using mdrender::internal::PlainPattern;

// The golden Markdown files and the lexers' code snippets, and random text over an
// alphabet of what the lexers look at (with k and s, which fold to code
// points above ASCII, and bytes above ASCII, valid and not).
std::vector<std::string> Texts(bool ascii_only) {
  std::vector<std::string> texts;
  for (const char* dir : {"/golden", "/snippets"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(MDRENDER_TESTDATA) + dir)) {
      if (entry.path().extension() != ".md" && entry.path().extension() != ".txt") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      texts.push_back(ss.str());
    }
  }
  const std::vector<std::string> pieces = {
      " ",  "\t", "\n", "\r", "\f", "\v", "a",  "k",  "S",  "_",  "x1", "0",   "9",  ".",  "'''", "\"\"\"",
      "'",  "\"", "`",  "\\", "/",  "*",  "#",  "-",  "+",  "=",  "<",  ">",   "(",  ")",  "[",   "]",
      "{",  "}",  ":",  ";",  ",",  "|",  "&",  "$",  "@",  "?",  "!",  "%",   "^",  "~",  "if",  "def",
      "0x", "1e", "rb", "<<", "<=", "!=", "--", "/*", "*/", "${", "\\n", "u8", "\xC3\xA9", "\xE2\x84\xAA",
      "\xC5\xBF", "\xFF"};
  std::mt19937 rng(112);
  for (int i = 0; i < 300; ++i) {
    std::string t;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
      const auto& p = pieces[rng() % pieces.size()];
      if (ascii_only && static_cast<unsigned char>(p[0]) >= 0x80) continue;
      t += p;
    }
    texts.push_back(t);
  }
  if (ascii_only) {
    std::erase_if(texts, [](const std::string& t) {
      for (unsigned char c : t) {
        if (c >= 0x80) return true;
      }
      return false;
    });
  }
  return texts;
}

struct Checked {
  long sure = 0;
  long unsure = 0;
};

// Every position of every text: where the plain matcher answers, RE2 gives
// the same answer, match and groups.
void ExpectSameAsRE2(const std::string& pattern, const PlainPattern& plain, const std::vector<std::string>& texts,
                     Checked& checked) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  ASSERT_TRUE(re.ok()) << pattern;
  ASSERT_EQ(plain.Groups(), re.NumberOfCapturingGroups()) << pattern;
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> want(n), got(n);
  for (const auto& text : texts) {
    const re2::StringPiece sp(text.data(), text.size());
    for (std::size_t pos = 0; pos <= text.size(); ++pos) {
      const auto o = plain.Match(text, pos, got.data(), n);
      if (o == PlainPattern::kUnsure) {
        ++checked.unsure;
        continue;
      }
      ++checked.sure;
      const bool matched = re.Match(sp, pos, text.size(), RE2::ANCHOR_START, want.data(), n);
      ASSERT_EQ(o == PlainPattern::kMatch, matched) << pattern << " at " << pos << " of " << testing::PrintToString(text);
      if (!matched) continue;
      for (int g = 0; g < n; ++g) {
        ASSERT_EQ(got[g].data(), want[g].data()) << pattern << " group " << g << " at " << pos << " of "
                                                 << testing::PrintToString(text);
        ASSERT_EQ(got[g].size(), want[g].size()) << pattern << " group " << g << " at " << pos << " of "
                                                 << testing::PrintToString(text);
      }
    }
  }
}

std::vector<const Lexer*> AllLexers() {
  const auto& h = Highlighter::Default();
  std::vector<const Lexer*> out(h.Fallbacks().begin(), h.Fallbacks().end());
  for (const char* name : {"plaintext", "diff"}) {
    const Lexer* l = h.Lookup(name);
    if (l != nullptr) out.push_back(l);
  }
  return out;
}

TEST(PlainPattern, AgreesWithRE2OnEveryLexerRule) {
  const auto texts = Texts(false);
  const auto ascii = Texts(true);
  ASSERT_GT(texts.size(), 300u);
  int patterns = 0, plain_count = 0;
  Checked all, on_ascii;
  for (const Lexer* lexer : AllLexers()) {
    int plain_here = 0;
    for (const auto& pattern : lexer->Patterns()) {
      ++patterns;
      const auto plain = PlainPattern::Compile(pattern);
      if (!plain) continue;
      ++plain_count;
      ++plain_here;
      SCOPED_TRACE(std::string(lexer->Name()) + ": " + pattern);
      ExpectSameAsRE2(pattern, *plain, texts, all);
      ExpectSameAsRE2(pattern, *plain, ascii, on_ascii);
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(lexer->PlainRules(), plain_here) << lexer->Name();
  }
  // Most rules are plain (that is the point), and the matcher answers by
  // itself wherever the text is ASCII.
  EXPECT_GT(plain_count * 2, patterns) << plain_count << " of " << patterns;
  EXPECT_EQ(on_ascii.unsure, 0);
  EXPECT_GT(all.sure, 100000);
  EXPECT_GT(all.unsure, 0);
}

TEST(PlainPattern, TakesOnlyPatternsWithOneWayToMatch) {
  struct Case {
    const char* pattern;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"", true},
      {R"(\s+)", true},
      {R"([^\S\n]+)", true},
      {R"((?m)^([ \t]*)([rRuUbB]{0,2})('''))", true},
      {R"(([\w?.$]{1,64})(\s*)(:)(\s*)([\w?.$]+))", true},
      {R"(<<=|>>=|<<|>>|[+\-*/%&]|~|\|)", true},
      {R"((?i)[a-z_][\w$]*)", true},
      {R"((?i)0x[0-9a-f]+)", true},
      {R"([a-z]+\b)", true},
      {R"(\b[A-Z][A-Z0-9_]+\b)", true},
      {R"(.+)", true},
      {R"((?s).)", true},
      {R"(x{2,3}y{1,})", true},
      {R"(\pL\p{N}*)", true},
      // A count whose follower it could also take: RE2 backtracks.
      {R"(a*a)", false},
      {R"(\d+(\.)?\d*)", false},
      {R"([a-z]*[0-9a])", false},
      {R"(x{1,3}x)", false},
      // A word boundary that could hold inside the run.
      {R"([a-z]*\b)", false},
      {R"([a-z.]+\b)", false},
      // Forms the matcher does not read.
      {R"(^a)", false},
      {R"(a$)", false},
      {R"((a|b))", false},
      {R"((?:ab)+)", false},
      {R"((ab)*)", false},
      {R"(a+?)", false},
      {R"(a\Bb)", false},
      {R"(\x41)", false},
      {R"([[:alpha:]])", false},
      {R"(\p{Greek})", false},
      {R"((?U)a+)", false},
  };
  const auto texts = Texts(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const auto plain = PlainPattern::Compile(c.pattern);
    ASSERT_EQ(plain.has_value(), c.plain);
    if (!plain) continue;
    Checked checked;
    ExpectSameAsRE2(c.pattern, *plain, texts, checked);
    EXPECT_GT(checked.sure, 0);
  }
}

}  // namespace
