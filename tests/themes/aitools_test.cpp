// The "themes" AI scope and the styling reference it teaches: the scope's
// descriptor and prompt, and a reference whose every variable is documented
// once and whose defaults only point at documented variables.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "aichat/registry.hpp"
#include "aichat/resolve.hpp"
#include "themes/aitools/aitools.hpp"
#include "themes/themes.hpp"

namespace {

TEST(ThemeEditorScope, IsRegisteredWithTheReferenceAsItsContextAndNoTool) {
  auto registry = aichat::InstallState();
  aichat::RegisterBuiltins();
  themes::aitools::RegisterScope();

  const auto scopes = aichat::ListAvailableScopes(42);
  ASSERT_EQ(scopes.size(), 2u);
  EXPECT_EQ(scopes[0].Key, "ai");
  const aichat::ScopeDescriptor& s = scopes[1];
  EXPECT_EQ(s.Key, "themes");
  EXPECT_EQ(s.Label, "Theme Editor");
  EXPECT_EQ(s.AppID, "");
  EXPECT_FALSE(s.AllTools);
  EXPECT_FALSE(s.Hidden);
  EXPECT_FALSE(s.DynamicContext);

  // The instructions end in a line of three hyphens, then the whole reference.
  const std::string_view instructions = themes::aitools::Instructions();
  EXPECT_TRUE(instructions.ends_with("\n---\n"));
  EXPECT_EQ(s.StaticContext, std::string(instructions) + std::string(themes::StylingReference()));
  EXPECT_TRUE(aichat::ListAvailableTools("themes", 42).empty());

  const std::string prompt = aichat::AssembleContext(context::Background(), "themes", 42);
  EXPECT_TRUE(prompt.ends_with("\n\n" + s.StaticContext));
}

// Every `--name` in the reference, the row that documents it, and the
// variables its documented default reads.
struct Documented {
  std::map<std::string, int> rows;                     // name -> documenting rows
  std::map<std::string, std::set<std::string>> reads;  // name -> var() targets of its default
};

Documented ReadReference(std::string_view text) {
  Documented out;
  // "| `--x` | ... |", or in the area table "| area | `--x` | ... |".
  const std::regex row_name(R"(^\| (?:[a-z-]+ \| )?`(--[a-z0-9-]+)` \|)");
  const std::regex component_entry(R"(`(--[a-z0-9-]+)` \(`([^`]*)`\))");
  const std::regex var_ref(R"(var\((--[a-z0-9-]+)\))");
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line(text.substr(start, end - start));
    start = end + 1;
    auto add_reads = [&](const std::string& name, const std::string& value) {
      for (auto it = std::sregex_iterator(value.begin(), value.end(), var_ref); it != std::sregex_iterator(); ++it) {
        out.reads[name].insert((*it)[1]);
      }
    };
    std::smatch m;
    if (std::regex_search(line, m, row_name)) {
      // Everything after the name is role, value or default.
      out.rows[m[1]]++;
      add_reads(m[1], m.suffix());
      continue;
    }
    if (line.starts_with("| ") && line.find("` (`") != std::string::npos) {
      // Component rows list "`--x` (`default`)" entries.
      for (auto it = std::sregex_iterator(line.begin(), line.end(), component_entry); it != std::sregex_iterator();
           ++it) {
        out.rows[(*it)[1]]++;
        add_reads((*it)[1], (*it)[2]);
      }
    }
  }
  return out;
}

TEST(StylingReference, DocumentsEachVariableOnceAndDefaultsOnlyReadDocumentedOnes) {
  const std::string_view ref = themes::StylingReference();
  EXPECT_TRUE(ref.starts_with("# Theming Reference\n"));
  EXPECT_GT(ref.size(), 11000u);
  EXPECT_LT(ref.size(), 16000u);

  const Documented doc = ReadReference(ref);
  int palette = 0;
  for (const auto& [name, count] : doc.rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(count, 1);
    if (name.starts_with("--palette-")) ++palette;
  }
  EXPECT_EQ(palette, 13);
  for (const char* area : {"nav", "header", "status-bar", "planner", "yqv"}) {
    SCOPED_TRACE(area);
    const std::string prefix = std::string("--area-") + area + "-";
    EXPECT_TRUE(std::any_of(doc.rows.begin(), doc.rows.end(), [&](const auto& r) { return r.first.starts_with(prefix); }));
  }
  for (const auto& [name, targets] : doc.reads) {
    for (const auto& target : targets) {
      SCOPED_TRACE(name + " reads " + target);
      EXPECT_EQ(doc.rows.count(target), 1u);
      EXPECT_NE(target, name);
    }
  }
  // Area tokens follow the semantic tokens, never the palette directly.
  for (const auto& [name, targets] : doc.reads) {
    if (!name.starts_with("--area-")) continue;
    for (const auto& target : targets) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(target.starts_with("--palette-"));
    }
  }
}

// The example block of the reference is itself a valid custom theme.
TEST(StylingReference, ItsExampleThemePassesTheVariablesCheck) {
  const std::string_view ref = themes::StylingReference();
  const std::size_t open = ref.find("```css\n");
  ASSERT_NE(open, std::string_view::npos);
  const std::size_t body = open + 7;
  const std::size_t close = ref.find("```", body);
  ASSERT_NE(close, std::string_view::npos);
  const std::string_view example = ref.substr(body, close - body);
  EXPECT_TRUE(example.starts_with(":host {"));
  EXPECT_TRUE(themes::ValidateVariables(example)) << example;
}

}  // namespace
