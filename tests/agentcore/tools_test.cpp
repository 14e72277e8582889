#include "agentcore/tools.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agentcore::ValidateToolArgs;

std::string Verdict(std::string_view schema, std::string_view args) {
  auto err = ValidateToolArgs(schema, args);
  return err ? err.Text() : "ok";
}

constexpr const char* kPathSchema =
    R"({"type":"object","required":["path"],"properties":{"path":{"type":"string"}},"additionalProperties":false})";

TEST(ValidateToolArgs, GivesTheFirstFailureInTheSystemsWords) {
  struct Case {
    const char* name;
    std::string schema, args, want;
  };
  const std::string todos =
      R"({"type":"object","properties":{"todos":{"type":"array","items":{"type":"object","properties":{"status":{"enum":["open","done"]}}}}}})";
  const std::vector<Case> cases = {
      {"empty object misses path", kPathSchema, "{}", R"(arguments: missing required property "path")"},
      {"blank arguments are an empty object", kPathSchema, " \n\t ", R"(arguments: missing required property "path")"},
      {"empty arguments are an empty object", kPathSchema, "", R"(arguments: missing required property "path")"},
      {"path of the wrong type", kPathSchema, R"({"path":3})", "path: expected string"},
      {"extra key", kPathSchema, R"({"path":"a","x":1})",
       R"(arguments: unexpected property "x" (additionalProperties is false))"},
      {"valid", kPathSchema, R"({"path":"a"})", "ok"},
      {"null counts as present", R"({"required":["p"]})", R"({"p":null})", "ok"},
      {"quoted names escape", R"({"required":["a\"b"]})", "{}", R"(arguments: missing required property "a\"b")"},
      {"second value", kPathSchema, R"({"path":"a"} {"path":"b"})", "arguments: trailing data after the JSON value"},
      {"stray brace", kPathSchema, R"({"path":"a"}})", "arguments: trailing data after the JSON value"},
      {"stray bracket", kPathSchema, R"({"path":"a"}])", "arguments: trailing data after the JSON value"},
      {"not JSON", kPathSchema, "{path}", "arguments are not valid JSON: invalid JSON at offset 1"},
      {"cut short", kPathSchema, R"({"path":)", "arguments are not valid JSON: unexpected end of JSON input"},
      {"integer 7", R"({"type":"integer"})", "7", "ok"},
      {"integer 7.0", R"({"type":"integer"})", "7.0", "ok"},
      {"integer 3e2", R"({"type":"integer"})", "3e2", "ok"},
      {"integer 7.5", R"({"type":"integer"})", "7.5", "arguments: expected integer, got 7.5"},
      {"integer as text", R"({"type":"integer"})", R"("7")", "arguments: expected integer"},
      {"a number beyond the double range", R"({"type":"number"})", "1e400",
       "arguments are not valid JSON: number out of range"},
      {"integer beyond 64 bits", R"({"type":"integer"})", "123456789012345678901234567890", "ok"},
      {"enum refuses 1.0 for 1", R"({"enum":[1,2]})", "1.0", "arguments: value not in enum"},
      {"enum takes 2", R"({"enum":[1,2]})", "2", "ok"},
      {"enum matches an escaped letter", R"({"enum":["a"]})", R"("\u0061")", "ok"},
      {"enum compares objects canonically", R"({"enum":[{"a":1,"b":[true,null]}]})", R"({ "b" : [true,null], "a":1 })",
       "ok"},
      {"enum tells true from 1", R"({"enum":[1]})", "true", "arguments: value not in enum"},
      {"enum tells -0 from 0", R"({"enum":[0]})", "-0", "arguments: value not in enum"},
      {"third todo's status", todos, R"({"todos":[{"status":"open"},{},{"status":"later"}]})",
       "todos[2].status: value not in enum"},
      {"top-level array elements", R"({"type":"array","items":{"type":"number"}})", R"([1,"x"])",
       "[1]: expected number"},
      {"nested names join with dots", R"({"properties":{"a":{"properties":{"b":{"type":"null"}}}}})",
       R"({"a":{"b":false}})", "a.b: expected null"},
      {"boolean", R"({"type":"boolean"})", "0", "arguments: expected boolean"},
      {"object", R"({"type":"object"})", "[]", "arguments: expected object"},
      {"array", R"({"type":"array"})", "{}", "arguments: expected array"},
      {"unknown type word checks nothing", R"({"type":"text"})", "5", "ok"},
      {"additionalProperties as a schema switches checks off",
       R"({"type":"object","required":["p"],"additionalProperties":{"type":"string"}})", "[1,2]", "ok"},
      {"type as a list switches checks off", R"({"type":["string"],"required":["p"]})", "{}", "ok"},
      {"items as a list switches checks off", R"({"type":"object","items":[{}]})", "5", "ok"},
      {"required with a number switches checks off", R"({"type":"object","required":[1]})", "5", "ok"},
      {"a bad node deep down switches checks off", R"({"type":"object","properties":{"a":{"type":7}}})", "5", "ok"},
      {"schema not JSON", "{type", "anything", "ok"},
      {"blank schema", "  ", "[", "ok"},
      {"other keys ignored", R"({"type":"string","minLength":5})", R"("a")", "ok"},
      {"the last of a repeated key counts", R"({"properties":{"a":{"type":"string"}}})", R"({"a":1,"a":"x"})", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verdict(c.schema, c.args), c.want);
  }
}

std::string Nest(int levels, const std::string& leaf) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"a":)";
  s += leaf;
  for (int i = 0; i < levels; ++i) s += "}";
  return s;
}

TEST(ValidateToolArgs, StopsCheckingBelowDepthEight) {
  // Schema nodes: root is depth 0, so a node reached through k properties
  // sits at depth k.
  auto props = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += R"({"properties":{"a":)";
    s += R"({"type":"string"})";
    for (int i = 0; i < levels; ++i) s += "}}";
    return s;
  };
  EXPECT_EQ(Verdict(props(8), Nest(8, "1")), "a.a.a.a.a.a.a.a: expected string");
  EXPECT_EQ(Verdict(props(9), Nest(9, "1")), "ok");
}

TEST(ValidateToolArgs, RefusesDeepArgumentsWhileReading) {
  const std::string deep(100000, '[');
  EXPECT_EQ(Verdict(R"({"type":"array"})", deep),
            "arguments are not valid JSON: JSON nesting deeper than 512 levels at offset 512");
  EXPECT_EQ(Verdict(R"({"type":"array"})", deep + std::string(100000, ']')),
            "arguments are not valid JSON: JSON nesting deeper than 512 levels at offset 512");
  EXPECT_EQ(Verdict(R"({"enum":[1]})", std::string(512, '[') + std::string(512, ']')), "arguments: value not in enum");
  EXPECT_EQ(Verdict(R"({"type":"array"})", std::string(513, '[') + std::string(513, ']')),
            "arguments are not valid JSON: JSON nesting deeper than 512 levels at offset 512");
  // A schema nested past the limit is no schema: nothing is checked.
  EXPECT_EQ(Verdict(std::string(100000, '{'), "5"), "ok");
}

class FakeTool : public agentcore::Tool {
 public:
  explicit FakeTool(std::string name, std::string desc = "") : name_(std::move(name)), desc_(std::move(desc)) {}
  std::string Description() const override { return desc_; }
  global::Result<agentcore::ToolResult> Execute(const context::Context&, const agentcore::ToolRequest& r) const override {
    return agentcore::ToolResult{.Text = r.Args};
  }
  std::string InputSchema() const override { return "{}"; }
  bool IsConcurrencySafe() const override { return false; }
  std::string Name() const override { return name_; }

 private:
  std::string name_, desc_;
};

TEST(Registry, KeepsTheLastToolOfANameAndListsSorted) {
  agentcore::Registry reg;
  EXPECT_TRUE(reg.List().empty());
  reg.Register(nullptr);
  EXPECT_TRUE(reg.Names().empty());
  reg.Register(std::make_shared<FakeTool>("write", "first"));
  reg.Register(std::make_shared<FakeTool>("Bash"));
  reg.Register(std::make_shared<FakeTool>("read"));
  reg.Register(std::make_shared<FakeTool>("write", "second"));
  EXPECT_EQ(reg.Names(), (std::vector<std::string>{"Bash", "read", "write"}));
  auto list = reg.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2]->Description(), "second");
  auto [tool, found] = reg.Get("write");
  ASSERT_TRUE(found);
  EXPECT_EQ(tool->Description(), "second");
  EXPECT_FALSE(reg.Get("nope").second);
}

class FetchTool : public FakeTool, public agentcore::DefaultPolicyProvider, public agentcore::PolicyProvider {
 public:
  FetchTool() : FakeTool("fetch") {}
  agentcore::PolicyMode DefaultPolicy() const override { return "ask"; }
  agentcore::PolicyMode PolicyFor(const std::string& args) const override {
    return args.find("allowed.example") != std::string::npos ? "auto" : "";
  }
};

TEST(EffectivePolicy, DefaultThenCallThenUserSetting) {
  FakeTool plain("plain");
  FetchTool fetch;
  EXPECT_EQ(agentcore::EffectivePolicy(plain, "{}"), "auto");
  EXPECT_EQ(agentcore::EffectivePolicy(fetch, R"({"url":"https://other.example"})"), "ask");
  EXPECT_EQ(agentcore::EffectivePolicy(fetch, R"({"url":"https://allowed.example"})"), "auto");
  EXPECT_EQ(agentcore::EffectivePolicy(fetch, R"({"url":"https://allowed.example"})", "deny"), "deny");
}

}  // namespace
