#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/nested_json.hpp"
#include "templater/strtemplate.hpp"

namespace {

using nlohmann::json;

templater::TemplateFuncMap Funcs() {
  return {{"upper",
           [](const std::vector<json>& a) -> global::Result<json> {
             std::string s = a.at(0).is_string() ? a[0].get<std::string>() : "";
             for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return json(s);
           }},
          {"len", [](const std::vector<json>&) -> global::Result<json> { return json("mine"); }},
          {"boom", [](const std::vector<json>&) -> global::Result<json> { return global::Error::New("no"); }}};
}

TEST(TemplateSet, RendersInvokedTemplatesAndMapFunctions) {
  templater::TemplateSet set("templates", Funcs());
  ASSERT_FALSE(set.Parse("head", "[{{upper .t}}]"));
  ASSERT_FALSE(set.Parse("bare", "<{{.}}>"));
  ASSERT_FALSE(set.Parse("page", "{{template \"head\" .}} {{template \"bare\"}} {{len .t}} {{.t | upper}}"));
  auto out = set.Execute("page", json{{"t", "hi"}});
  ASSERT_TRUE(out.ok()) << out.error().Text();
  // A map function replaces the built-in of the same name.
  EXPECT_EQ(*out, "[HI] <<no value>> mine HI");
}

TEST(TemplateSet, ErrorsNameTheTemplateWhereTheyHappen) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"unknown function", "{{nope}}", "template: t:1: function \"nope\" not defined"},
      {"template needs a name", "{{template .x}}", "template: t:1: unexpected <.> in template clause"},
      {"missing template", "a{{template \"zzz\"}}", "template: t:1:12: executing \"t\" at <{{template \"zzz\"}}>: template \"zzz\" not defined"},
      {"failing function in an invoked template", "x\n{{template \"inner\" .}}",
       "template: inner:1:4: executing \"inner\" at <boom>: error calling boom: no"},
      {"self invocation", "{{template \"t\"}}",
       "template: t:1:11: executing \"t\" at <{{template \"t\"}}>: exceeded maximum template depth (100)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    templater::TemplateSet set("templates", Funcs());
    ASSERT_FALSE(set.Parse("inner", "ok{{boom}}"));
    auto perr = set.Parse("t", c.text);
    if (perr) {
      EXPECT_EQ(perr.Text(), c.want);
      continue;
    }
    auto out = set.Execute("t", json::object());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), c.want);
  }
  templater::TemplateSet set("templates");
  auto out = set.Execute("absent", nullptr);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "template: no template \"absent\" associated with template \"templates\"");
}

// A map function that throws or returns a value too deep to print ends the
// execution with an error naming the function; the process goes on.
TEST(TemplateSet, FunctionFailuresOfEveryKindAreErrors) {
  templater::TemplateSet set(
      "templates",
      {{"third", [](const std::vector<json>& a) -> global::Result<json> { return a.at(2); }},
       {"parse", [](const std::vector<json>& a) -> global::Result<json> {
          return json::parse(a.at(0).get<std::string>());
        }},
       {"deep", [](const std::vector<json>&) -> global::Result<json> {
          return testsupport::NestedValue(testsupport::Nesting::kArrays, 200000);
        }}});
  struct Case {
    const char* name;
    const char* text;
    std::string want_prefix;
  };
  const Case cases[] = {
      {"out of range", "{{third 1}}", "template: t:1:2: executing \"t\" at <third 1>: error calling third: "},
      {"json exception", "{{parse \"[\"}}", "template: t:1:2: executing \"t\" at <parse \"[\">: error calling parse: "},
      {"wrong type", "{{parse 5}}", "template: t:1:2: executing \"t\" at <parse 5>: error calling parse: "},
      {"too deep to print", "{{deep}}",
       "template: t:1:2: executing \"t\" at <deep>: error calling deep: JSON nesting deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(set.Parse("t", c.text));
    auto out = set.Execute("t", json::object());
    ASSERT_FALSE(out.ok()) << *out;
    EXPECT_EQ(out.error().Text().substr(0, c.want_prefix.size()), c.want_prefix) << out.error().Text();
  }
}

// Invoked templates share the budget of the execution that invokes them:
// thirty templates each invoking the next three times (3^30 invocations)
// end at the set's step budget, named after the executed template.
TEST(TemplateSet, InvocationsShareTheStepBudget) {
  templater::TemplateSet set("templates", {}, {.max_steps = 100000});
  for (int i = 0; i < 30; ++i) {
    const std::string next = "{{template \"t" + std::to_string(i + 1) + "\"}}";
    ASSERT_FALSE(set.Parse("t" + std::to_string(i), next + next + next));
  }
  ASSERT_FALSE(set.Parse("t30", "x"));
  auto small = set.Execute("t28", json::object());
  ASSERT_TRUE(small.ok()) << small.error().Text();
  EXPECT_EQ(*small, "xxxxxxxxx");
  auto out = set.Execute("t0", json::object());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "template: t0: execution took more than 100000 steps");
}

TEST(TemplateSet, StringTemplateStillRefusesInvocations) {
  auto out = templater::StringTemplate("{{template \"x\"}}", json::object());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "template: stringTemplate:1: {{template}} is not supported");
}

}  // namespace
