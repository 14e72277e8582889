#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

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

// Runs `fn` on a thread with a stack of `bytes`.
void RunWithStack(std::size_t bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A set whose templates t0..t(n-1) each nest 199 withs around an invocation
// of the next, and tn prints x.
templater::TemplateSet Chain(int n) {
  templater::TemplateSet set("templates");
  std::string open, close;
  for (int i = 0; i < 199; ++i) {
    open += "{{with $}}";
    close += "{{end}}";
  }
  for (int i = 0; i < n; ++i) {
    EXPECT_FALSE(set.Parse("t" + std::to_string(i), open + "{{template \"t" + std::to_string(i + 1) + "\" $}}" + close));
  }
  EXPECT_FALSE(set.Parse("t" + std::to_string(n), "x"));
  return set;
}

// One template nests at most 200 controls deep, but invocations stack them:
// the nesting of a whole execution (controls and invocations) stops at 1000,
// so that a template nesting deep and invoking itself ends with an error on a
// thread with a small stack instead of overflowing it.
TEST(TemplateSet, NestingAcrossInvocationsIsBounded) {
  const json data = {{"a", 1}};
  templater::TemplateSet self("templates");
  std::string open, close;
  for (int i = 0; i < 199; ++i) {
    open += "{{with $}}";
    close += "{{end}}";
  }
  ASSERT_FALSE(self.Parse("t", open + "{{template \"t\" $}}" + close));
  const templater::TemplateSet five = Chain(5), six = Chain(6);
  global::Result<std::string> recursive = global::Error::New("not run"), at_limit = recursive, over = recursive;
  RunWithStack(std::size_t{1} << 20, [&] {
    recursive = self.Execute("t", data);
    at_limit = five.Execute("t0", data);  // the fifth invocation reaches 1000
    over = six.Execute("t0", data);
  });
  ASSERT_FALSE(recursive.ok());
  EXPECT_EQ(recursive.error().Text(),
            "template: t:1:2001: executing \"t\" at <{{template \"t\" $}}>: exceeded maximum nesting depth (1000)");
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().Text();
  EXPECT_EQ(*at_limit, "x");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(),
            "template: t5:1:2001: executing \"t5\" at <{{template \"t6\" $}}>: exceeded maximum nesting depth (1000)");
}

TEST(TemplateSet, StringTemplateStillRefusesInvocations) {
  auto out = templater::StringTemplate("{{template \"x\"}}", json::object());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text(), "template: stringTemplate:1: {{template}} is not supported");
}

TEST(TemplateSet, HTMLSetsEscapeEveryActionButUnescaped) {
  auto set = templater::TemplateSet::HTML("index");
  ASSERT_FALSE(set.Parse("part", "<b>{{.}}</b>"));
  ASSERT_FALSE(set.Parse("index.html",
                         "<meta content=\"{{.CSP | unescaped}}\"><html data-theme=\"{{.Theme}}\">"
                         "{{template \"part\" .Theme}}{{printf \"%s&\" .Theme}}{{unescaped .Raw}}{{.N}}"));
  const json data = {{"CSP", "default-src 'self'; img-src data:"},
                     {"Theme", "\"><script>alert('x')</script>&"},
                     {"Raw", "<i>"},
                     {"N", 3}};
  auto out = set.Execute("index.html", data);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  const std::string esc = "&#34;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;";
  EXPECT_EQ(*out, "<meta content=\"default-src 'self'; img-src data:\"><html data-theme=\"" + esc + "\"><b>" + esc +
                      "</b>" + esc + "&amp;<i>3");

  // Plain sets keep printing as they are.
  templater::TemplateSet plain("plain");
  ASSERT_FALSE(plain.Parse("t", "{{.}}"));
  EXPECT_EQ(*plain.Execute("t", json("<&>")), "<&>");
  // `unescaped` exists only in HTML sets.
  EXPECT_TRUE(plain.Parse("u", "{{unescaped .}}"));
}

}  // namespace
