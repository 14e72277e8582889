#include "fsbrowse/glob.hpp"

#include <gtest/gtest.h>

#include "fsbrowse/fsbrowse.hpp"

namespace fsbrowse {
namespace {

TEST(GlobTest, Table) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"*.log", "a.log", true},
      {"*.log", "dir/a.log", false},  // "*" never crosses "/"
      {"gen_*", "gen_1.c", true},
      {"gen_*", "gen_/x", false},
      {"gen_*", "xgen_1", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[!a-c]x", "dx", true},
      {"[]]x", "]x", true},
      {"*.{js,ts}", "a.ts", true},
      {"*.{js,ts}", "a.rs", false},
      {"{a,b{c,d}}/x", "bd/x", true},
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"**/foo", "xfoo", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"a/**", "a/x/y", true},
      {"a/**", "ab", false},
      {"**", "any/thing", true},
      {"docs/*.md", "docs/a.md", true},
      {"docs/*.md", "docs/sub/a.md", false},
      {"\\*.txt", "*.txt", true},
      {"\\*.txt", "a.txt", false},
      {"a**b", "axxb", true},  // not a whole element: a plain star
      {"a**b", "ax/b", false},
      // Malformed patterns match nothing.
      {"[abc", "a", false},
      {"{a,b", "a", false},
      {"a\\", "a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Glob(c.pattern).Match(c.path), c.match) << c.pattern << " ~ " << c.path;
  EXPECT_FALSE(Glob("[abc").Valid());
}

TEST(GlobTest, PathSyntaxReadsPatternsAsOnePathMatch) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"*.md", "a.md", true},
      {"*.md", "docs/a.md", false},
      {"**", "a/b", false},  // "**" is a plain star
      {"**", "ab", true},
      {"*/**.md", "docs/a.md", true},
      {"*.{js,ts}", "a.ts", false},  // no braces
      {"*.{js,ts}", "a.{js,ts}", true},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "bx", false},
      {"[!a]x", "!x", true},  // "!" is an ordinary class member
      {"[!a]x", "bx", false},
      {"q\\?.txt", "q?.txt", true},
      {"q\\?.txt", "qx.txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Glob(c.pattern, Glob::Syntax::kPath).Match(c.path), c.match) << c.pattern << " ~ " << c.path;
  EXPECT_FALSE(Glob("[]a]", Glob::Syntax::kPath).Valid());
  EXPECT_FALSE(Glob("[a-", Glob::Syntax::kPath).Valid());
  EXPECT_TRUE(Glob("[]a]").Valid()) << "ignore files keep a leading ] as a member";
}

// Text patterns (titles): "/" is a character like any other, braces and
// both negations stay, "**" is a plain star.
TEST(GlobTest, TextSyntaxHasNoSeparator) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"*CPI*", "US CPI m/m", true},
      {"*CPI*", "Retail Sales", false},
      {"*m/m", "US CPI m/m", true},
      {"*CPI*", "EU/CPI", true},
      {"US*", "US CPI m/m", true},
      {"US?CPI?m?m", "US/CPI m/m", true},
      {"m[/x]m", "m/m", true},
      {"m[!/]m", "m/m", false},
      {"m[^a]m", "m/m", true},
      {"**", "a/b", true},
      {"*{CPI,PPI} m/m", "US PPI m/m", true},
      {"*{CPI,PPI} m/m", "US GDP m/m", false},
      {"\\**", "*x/y", true},
      {"\\**", "x*", false},
      {"US CPI m/m", "US CPI m/m", true},
      {"cpi", "CPI", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Glob(c.pattern, Glob::Syntax::kText).Match(c.text), c.match) << c.pattern << " ~ " << c.text;
  // The same patterns over paths stop at "/".
  EXPECT_FALSE(Glob("*CPI*").Match("EU/CPI"));
  EXPECT_FALSE(Glob("US?CPI?m?m").Match("US/CPI m/m"));
  EXPECT_FALSE(Glob("[abc", Glob::Syntax::kText).Valid());
  EXPECT_FALSE(Glob("{a,b", Glob::Syntax::kText).Valid());
  EXPECT_FALSE(Glob("a\\", Glob::Syntax::kText).Valid());
}

TEST(GlobTest, PathologicalPatternsStayLinear) {
  // Backtracking matchers take exponential time here; the automaton does not.
  const std::string subject(20000, 'a');
  EXPECT_FALSE(Glob("*a*a*a*a*a*a*a*a*a*a*a*a*b").Match(subject));
  EXPECT_TRUE(Glob("*a*a*a*a*a*a*a*a*a*a*a*a*a").Match(subject));
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "a/";
  EXPECT_FALSE(Glob("**/a/**/a/**/a/**/a/**/b").Match(deep + "c"));
  // Brace bombs are capped, not expanded without bound.
  EXPECT_FALSE(Glob("{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}").Valid());
}

TEST(IgnoreParseTest, LinesBecomeRules) {
  auto rules = ParseIgnore("# comment\r\n\r\n!keep.log  \nbuild/\n/top\n//\n/\n docs/*.md\n\\#lit\n");
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_TRUE(rules[0].negate);
  EXPECT_EQ(rules[0].text, "keep.log");
  EXPECT_FALSE(rules[0].anchored);
  EXPECT_TRUE(rules[1].dir_only);
  EXPECT_FALSE(rules[1].anchored);
  EXPECT_EQ(rules[1].text, "build");
  EXPECT_TRUE(rules[2].anchored);
  EXPECT_EQ(rules[2].text, "top");
  EXPECT_EQ(rules[3].text, " docs/*.md");  // leading blanks stay
  EXPECT_TRUE(rules[3].anchored);
  EXPECT_EQ(rules[4].text, "\\#lit");
}

TEST(IgnoreParseTest, DeepestLevelAndLastRuleDecide) {
  std::vector<IgnoreLevel> levels{{"", ParseIgnore("*.log\n!keep.log\nbuild/\n/top\n")},
                                  {"sub", ParseIgnore("!*.log\n")}};
  struct Case {
    const char* rel;
    bool dir;
    bool ignored;
  } cases[] = {
      {"a.log", false, true},       {"keep.log", false, false},   {"x/keep.log", false, false},
      {"sub/a.log", false, false},  // the sub-directory re-includes
      {"x/build", true, true},      {"x/build", false, false},    // build/ is directory-only
      {"top", false, true},         {"x/top", false, false},      // anchored to its level
      {"subx/a.log", false, true},  // "sub" level does not apply to "subx"
  };
  for (const auto& c : cases) {
    std::string_view rel = c.rel;
    auto name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
    EXPECT_EQ(IgnoredBy(levels, rel, name, c.dir), c.ignored) << c.rel;
  }
}

TEST(BrowsePathTest, CleanAndDisplay) {
  struct Case {
    const char* in;
    const char* rel;
  } cases[] = {{"", "."},          {"/", "."},        {"~", "."},       {"~/", "."},
               {"~//docs", "docs"}, {"~/docs", "docs"}, {"/docs", "docs"}, {"docs", "docs"},
               {"docs/../docs", "docs"}, {"a//b/./c", "a/b/c"}, {"../x", "../x"}};
  for (const auto& c : cases) EXPECT_EQ(CleanBrowseRel(c.in), c.rel) << c.in;
  EXPECT_EQ(BrowseDisplayPath("."), "/");
  EXPECT_EQ(BrowseDisplayPath("docs"), "/docs");
}

TEST(MatchesExtensionTest, Table) {
  EXPECT_TRUE(MatchesExtension("x", {}));
  EXPECT_TRUE(MatchesExtension("plugin.wasm", {".WASM"}));
  EXPECT_TRUE(MatchesExtension("archive.tar.gz", {".gz"}));
  EXPECT_FALSE(MatchesExtension("archive.tar.gz", {".tar.gz"}));
  EXPECT_TRUE(MatchesExtension(".bashrc", {".bashrc"}));
  EXPECT_FALSE(MatchesExtension("README", {".md"}));
  EXPECT_TRUE(MatchesExtension("README", {""}));
}

}  // namespace
}  // namespace fsbrowse
