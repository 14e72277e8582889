#include "templater/strtemplate.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "global/json.hpp"
#include "support/nested_json.hpp"

namespace templater {
namespace {

const nlohmann::json& Data() {
  static const nlohmann::json data = nlohmann::json::parse(R"({
    "name": "Ann", "count": 3, "price": 1234.5, "ratio": 0.25, "big": 1234567.0,
    "empty": "", "zero": 0, "nothing": null, "flag": true,
    "user": {"first": "Ann", "roles": ["admin", "viewer"]},
    "items": ["a", "b", "c"], "nums": [1, 2, 3], "map": {"b": 2, "a": 1}
  })");
  return data;
}

struct Case {
  const char* name;
  const char* tmpl;
  std::string want;  // the output, or the error text
};

void RunCases(const std::vector<Case>& cases, bool want_error) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.tmpl);
    auto r = StringTemplate(c.tmpl, Data());
    ASSERT_EQ(r.ok(), !want_error) << (r.ok() ? *r : r.error().Text());
    EXPECT_EQ(want_error ? r.error().Text() : *r, c.want);
  }
}

TEST(StringTemplate, FieldsAndPrinting) {
  RunCases(
      {
          {"field", "Hello {{.name}}!", "Hello Ann!"},
          {"blanks inside", "{{ .name }}", "Ann"},
          {"nested", "{{.user.first}}", "Ann"},
          {"missing key", "[{{.missing}}]", "[<no value>]"},
          {"missing chain", "{{.user.missing.deeper}}", "<no value>"},
          {"null", "{{.nothing}}", "<no value>"},
          {"trim markers", "a  {{- .name -}} \n b", "aAnnb"},
          {"minus without blank is a number", "{{-3}}", "-3"},
          {"scalars", "{{.count}} {{.price}} {{.ratio}} {{.big}} {{.flag}}", "3 1234.5 0.25 1.234567e+06 true"},
          {"composites", "{{.items}} {{.map}} {{.user}}", "[a b c] map[a:1 b:2] map[first:Ann roles:[admin viewer]]"},
          {"root variable", "{{with .user}}{{$.name}}/{{.first}}{{end}}", "Ann/Ann"},
          {"comment", "{{/* not printed */}}x{{- /* trimmed */ -}} y", "xy"},
          {"string literals", "{{\"tab\\there\"}}|{{`raw\\n`}}", "tab\there|raw\\n"},
          {"no actions", "plain text", "plain text"},
      },
      false);
}

TEST(StringTemplate, Control) {
  RunCases(
      {
          {"else if", "{{if gt .count 5}}many{{else if gt .count 1}}some{{else}}one{{end}}", "some"},
          {"else", "{{if .empty}}x{{else}}empty{{end}}", "empty"},
          {"missing is false", "{{if .missing}}x{{else}}no{{end}}", "no"},
          {"and not", "{{if and .flag (not .zero)}}yes{{end}}", "yes"},
          {"or yields the value", "{{or .empty .name}}", "Ann"},
          {"and yields the falsy value", "{{and .name .zero}}", "0"},
          {"and stops early", "{{and .zero (index .items 9)}}", "0"},
          {"range", "{{range .items}}[{{.}}]{{end}}", "[a][b][c]"},
          {"range index and value", "{{range $i, $v := .items}}{{$i}}={{$v}} {{end}}", "0=a 1=b 2=c "},
          {"range over map in key order", "{{range $k, $v := .map}}{{$k}}{{$v}}{{end}}", "a1b2"},
          {"range else", "{{range .missing}}x{{else}}none{{end}}", "none"},
          {"break and continue",
           "{{range .nums}}{{if eq . 2}}{{continue}}{{end}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}", "1"},
          {"with", "{{with .user}}{{.first}} has {{len .roles}} roles{{end}}", "Ann has 2 roles"},
          {"with else", "{{with .missing}}x{{else}}nobody{{end}}", "nobody"},
          {"variables", "{{$x := .name}}{{$x}}", "Ann"},
          {"assignment in a branch", "{{$x := 1}}{{if .flag}}{{$x = 2}}{{end}}{{$x}}", "2"},
      },
      false);
}

TEST(StringTemplate, Functions) {
  RunCases(
      {
          {"printf", "{{printf \"%s owes %.2f\" .name .price}}", "Ann owes 1234.50"},
          {"pipe into printf", "{{.price | printf \"%v!\"}}", "1234.5!"},
          {"printf of missing", "{{printf \"%v\" .missing}}", "<nil>"},
          {"len in parens", "{{printf \"%d items\" (len .items)}} {{len .name}}", "3 items 3"},
          {"index", "{{index .items 1}} {{index .map \"b\"}} {{index .user \"roles\" 0}}", "b 2 admin"},
          {"index of missing map key", "{{index .map \"z\"}}", "<no value>"},
          {"comparisons",
           "{{eq .name \"Bob\" \"Ann\"}} {{ne .count 3}} {{lt 1 2.5}} {{ge \"b\" \"a\"}} {{le 3 .count}}",
           "true false true true true"},
          {"eq with missing", "{{eq .missing \"x\"}}", "false"},
          {"print", "{{print \"a\" 1 2 \"b\"}}", "a1 2b"},
          {"parenthesised pipeline", "{{(index .user \"roles\" | len)}}", "2"},
      },
      false);
}

TEST(StringTemplate, Errors) {
  RunCases(
      {
          {"unclosed action", "{{.name", "template: stringTemplate:1: unclosed action"},
          {"missing end", "{{if .flag}}x", "template: stringTemplate:1: unexpected EOF"},
          {"stray end", "x\n{{end}}", "template: stringTemplate:2: unexpected {{end}}"},
          {"unknown function", "{{nope .name}}", "template: stringTemplate:1: function \"nope\" not defined"},
          {"undefined variable", "line1\n{{$y}}", "template: stringTemplate:2: undefined variable \"$y\""},
          {"empty action", "{{}}", "template: stringTemplate:1: missing value for command"},
          {"incompatible comparison", "{{if eq .name 1}}x{{end}}",
           "template: stringTemplate:1:5: executing \"stringTemplate\" at <eq .name 1>: error calling eq: "
           "incompatible types for comparison"},
          {"field of a string", "ab\n{{.name.first}}",
           "template: stringTemplate:2:2: executing \"stringTemplate\" at <.name.first>: can't evaluate field "
           "first in type string"},
          {"index out of range", "{{index .items 5}}",
           "template: stringTemplate:1:2: executing \"stringTemplate\" at <index .items 5>: error calling index: "
           "index out of range: 5"},
          {"ordering bools", "{{lt .flag true}}",
           "template: stringTemplate:1:2: executing \"stringTemplate\" at <lt .flag true>: error calling lt: "
           "invalid type for comparison"},
          {"field of null", "{{.nothing.x}}",
           "template: stringTemplate:1:2: executing \"stringTemplate\" at <.nothing.x>: nil pointer evaluating "
           "interface {}.x"},
          {"long context is cut", "{{index .user \"roles\" \"first-role\"}}",
           "template: stringTemplate:1:2: executing \"stringTemplate\" at <index .user \"roles\" ...>: error calling "
           "index: cannot index slice/array with type string"},
          {"not takes one argument", "{{.flag | not .zero}}",
           "template: stringTemplate:1:10: executing \"stringTemplate\" at <not>: wrong number of args for "
           "not: want 1 got 2"},
      },
      true);
}

// An execution has a budget of steps (every piece of text, action and
// control it runs and every iteration of a range is one) and of output
// bytes; a function's text result may not be larger than the output budget
// either. Beyond a budget the execution ends with an error.
TEST(StringTemplate, ExecutionEndsAtItsBudget) {
  const nlohmann::json data = {{"a", {1, 2, 3}}, {"name", "Ann"}};
  // The outer range, its 3 iterations and in each the inner range, its 3
  // iterations and 3 texts: 1 + 3 * (1 + 3 + 3) = 25 steps.
  const std::string nine = "{{range $.a}}{{range $.a}}x{{end}}{{end}}";
  // "ab" doubled nine times is 1024 bytes.
  const std::string doubling =
      "{{$x := \"ab\"}}{{range $.a}}{{range $.a}}{{$x = printf \"%s%s\" $x $x}}{{end}}{{end}}{{len $x}}";
  struct Case {
    const char* name;
    std::string tmpl;
    Limits limits;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"steps within the budget", nine, {.max_steps = 25}, true, "xxxxxxxxx"},
      {"one step short", nine, {.max_steps = 24}, false,
       "template: stringTemplate: execution took more than 24 steps"},
      {"output at its cap", "{{.name}}-{{.name}}", {.max_output_bytes = 7}, true, "Ann-Ann"},
      {"output over its cap", "{{.name}}-{{.name}}", {.max_output_bytes = 6}, false,
       "template: stringTemplate: output larger than 6 bytes"},
      {"text over the cap", "{{.name}}1234", {.max_output_bytes = 6}, false,
       "template: stringTemplate: output larger than 6 bytes"},
      {"growing value at the cap", doubling, {.max_output_bytes = 1024}, true, "1024"},
      {"growing value over the cap", doubling, {.max_output_bytes = 1023}, false,
       "template: stringTemplate:1:47: executing \"stringTemplate\" at <printf \"%s%s\" $x $x>: error calling "
       "printf: result larger than 1023 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = StringTemplate(c.tmpl, data, c.limits);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? *r : r.error().Text());
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), c.want);
  }
}

// 3^40 iterations of nested ranges would run for ever; with the default
// budget of ten million steps the execution ends quickly.
TEST(StringTemplate, DeepRangeNestEndsWithTheDefaultBudget) {
  const nlohmann::json data = {{"a", {1, 2, 3}}};
  std::string tmpl;
  for (int i = 0; i < 40; ++i) tmpl += "{{range $.a}}";
  tmpl += "x";
  for (int i = 0; i < 40; ++i) tmpl += "{{end}}";
  const auto start = std::chrono::steady_clock::now();
  auto r = StringTemplate(tmpl, data);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "template: stringTemplate: execution took more than 10000000 steps");
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Field reads refer to the data: reading the root's fields once per element
// of a large list costs no copy of the list each time.
TEST(StringTemplate, FieldReadsDoNotCopyTheData) {
  nlohmann::json data = {{"name", "Ann"}, {"items", nlohmann::json::array()}};
  for (int i = 0; i < 20000; ++i) data["items"].push_back(std::string(40, static_cast<char>('a' + i % 26)));
  const auto start = std::chrono::steady_clock::now();
  auto r = StringTemplate("{{range .items}}{{$.name}}{{with $.items}}{{end}}{{end}}", data);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->size(), 3u * 20000);
  EXPECT_EQ(r->substr(0, 6), "AnnAnn");
  EXPECT_LT(took, std::chrono::seconds(2));
}

// printf widths and precisions go up to 1000; a larger one (which would
// make the engine allocate as much as it says) fails the call.
TEST(StringTemplate, PrintfWidthAndPrecisionAreBounded) {
  RunCases(
      {
          {"widest", "{{printf \"%1000d|\" 7}}", std::string(999, ' ') + "7|"},
          {"widest left-aligned with zero flag", "{{printf \"%-01000s|\" .name}}", "Ann" + std::string(997, ' ') + "|"},
          {"most precise", "{{printf \"%.1000s|%.1000v\" .name .count}}", "Ann|3"},
          {"percent sign is no verb", "{{printf \"%%%d\" 1}}", "%1"},
      },
      false);
  const std::string at = "template: stringTemplate:1:2: executing \"stringTemplate\" at <";
  RunCases(
      {
          {"width one over", "{{printf \"%1001d\" 1}}",
           at + "printf \"%1001d\" 1>: error calling printf: width 1001 is more than 1000"},
          {"precision one over", "{{printf \"%.1001f\" 1.5}}",
           at + "printf \"%.1001f\" 1.5>: error calling printf: precision 1001 is more than 1000"},
          {"after flags and a fitting verb", "{{printf \"%5d %+-#0 1001.2f\" 1 2.5}}",
           at + "printf \"%5d %+-#0 10...>: error calling printf: width 1001 is more than 1000"},
          {"leading zeros count", "{{printf \"%.0001001s\" .name}}",
           at + "printf \"%.0001001s\" ...>: error calling printf: precision 0001001 is more than 1000"},
          {"two gigabytes", "{{printf \"%2000000000d\" 1}}",
           at + "printf \"%2000000000d...>: error calling printf: width 2000000000 is more than 1000"},
          {"four gigabytes", "{{printf \"%.999999999f\" 1.5}}",
           at + "printf \"%.999999999f...>: error calling printf: precision 999999999 is more than 1000"},
          {"beyond an int", "{{printf \"%99999999999d\" 1}}",
           at + "printf \"%99999999999...>: error calling printf: width 99999999999 is more than 1000"},
      },
      true);
}

// Escapes take exactly their hex digits; anything else in their place, a
// short escape or a surrogate half is a parse error, never an exception.
TEST(StringTemplate, StringEscapes) {
  RunCases(
      {
          {"hex byte", R"({{"\x41\x7a"}})", "Az"},
          {"code points", R"({{"\u0041\u00e9\u20AC"}})", "A\u00e9\u20ac"},
          {"simple escapes", R"({{"\"\\\'"}})", "\"\\'"},
      },
      false);
  const std::string invalid = "template: stringTemplate:1: invalid syntax";
  RunCases(
      {
          {"hex byte of letters", R"({{"\xZZ"}})", invalid},
          {"hex byte of one digit and a letter", R"({{"\x4G"}})", invalid},
          {"hex byte with a sign", R"({{"\x-1"}})", invalid},
          {"hex byte with a blank", R"({{"\x 1"}})", invalid},
          {"hex byte cut by the quote", R"({{"\x4"}})", invalid},
          {"hex byte at the end", R"({{"\x)", invalid},
          {"code point of letters", R"({{"\uZZZZ"}})", invalid},
          {"code point with a letter inside", R"({{"\u12G4"}})", invalid},
          {"code point with a sign", R"({{"\u+123"}})", invalid},
          {"code point cut by the quote", R"({{"\u12"}} tail)", invalid},
          {"surrogate half", R"({{"\uD800"}})", invalid},
          {"unknown escape", R"({{"\q"}})", invalid},
      },
      true);
}

TEST(StringTemplate, DeepNestingIsRefused) {
  struct Case {
    const char* name;
    int depth;
    bool ok;
  };
  const Case cases[] = {{"parens 200", 200, true}, {"parens 201", 201, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tmpl = "{{" + std::string(c.depth, '(') + "1" + std::string(c.depth, ')') + "}}";
    auto r = StringTemplate(tmpl, Data());
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.ok() ? *r : r.error().Text(), c.ok ? "1" : "template: stringTemplate:1: max expression depth exceeded");
  }
  std::string ifs;
  for (int i = 0; i < 5000; ++i) ifs += "{{if .flag}}";
  auto deep = StringTemplate(ifs, Data());
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Text(), "template: stringTemplate:1: max expression depth exceeded");
}

TEST(StringTemplate, EveryPrefixRendersOrFailsCleanly) {
  const std::string full =
      "{{/* c */}}{{- $n := len .items -}}{{range $i, $v := .items}}{{if and (gt $i 0) (lt $i $n)}}, {{end}}"
      "{{printf \"%q\" $v | print}}{{else}}none{{end}} {{with .user}}{{index .roles 0}}{{end}} {{`raw`}}";
  ASSERT_EQ(StringTemplate(full, Data()).value(), "\"a\", \"b\", \"c\" admin raw");
  for (std::size_t n = 0; n < full.size(); ++n) {
    SCOPED_TRACE(full.substr(0, n));
    auto r = StringTemplate(full.substr(0, n), Data());
    if (!r.ok()) EXPECT_EQ(r.error().Text().rfind("template: stringTemplate:", 0), 0u) << r.error().Text();
  }
}


// Data built by code may nest at any depth; both entry points refuse what
// lies beyond the JSON nesting cap before walking it.
TEST(StringTemplate, DataNestedBeyondTheCapIsRefused) {
  for (const auto& c : testsupport::kNestingCases) {
    SCOPED_TRACE(testsupport::CaseName(c));
    const json::Value deep = testsupport::NestedValue(c.shape, c.depth);
    auto rendered = StringTemplate("fixed text", deep);
    EXPECT_EQ(rendered.ok(), c.accepted);
    if (!rendered.ok()) {
      EXPECT_EQ(rendered.error().Text(), "template: stringTemplate: JSON nesting deeper than 512 levels");
    }
    TemplateSet set("set");
    ASSERT_FALSE(set.Parse("t", "fixed text"));
    auto executed = set.Execute("t", deep);
    EXPECT_EQ(executed.ok(), c.accepted);
    if (!executed.ok()) EXPECT_EQ(executed.error().Text(), "template: t: JSON nesting deeper than 512 levels");
  }
}

}  // namespace
}  // namespace templater
