// The catalogue's policy rules without a server: scopes to policies, the
// order pin > group > the tool's own default > "auto", the row's flags, and
// app tools that act for the calling user only.

#include "apps/agents/catalogue.hpp"

#include <gtest/gtest.h>

#include "apps/agents/plugin_tools.hpp"

namespace {

using agents::PolicyMap;

// A tool with an optional default policy and source.
class FakeTool : public agentcore::Tool, public agentcore::DefaultPolicyProvider, public agents::tools::SourceProvider {
 public:
  FakeTool(std::string name, std::string policy, std::string source = "")
      : name_(std::move(name)), policy_(std::move(policy)), source_(std::move(source)) {}
  std::string Description() const override { return "about " + name_; }
  global::Result<agentcore::ToolResult> Execute(const context::Context&, const agentcore::ToolRequest&) const override {
    return agentcore::ToolResult{};
  }
  std::string InputSchema() const override { return "{}"; }
  bool IsConcurrencySafe() const override { return true; }
  std::string Name() const override { return name_; }
  agentcore::PolicyMode DefaultPolicy() const override { return policy_; }
  std::string ToolSource() const override { return source_.empty() ? "builtin" : source_; }

 private:
  std::string name_, policy_, source_;
};

class BareTool : public agentcore::Tool {
 public:
  std::string Description() const override { return ""; }
  global::Result<agentcore::ToolResult> Execute(const context::Context&, const agentcore::ToolRequest&) const override {
    return agentcore::ToolResult{};
  }
  std::string InputSchema() const override { return "{}"; }
  bool IsConcurrencySafe() const override { return true; }
  std::string Name() const override { return "bare"; }
};

TEST(ToolCatalogue, ScopesGivePolicies) {
  const std::pair<const char*, const char*> cases[] = {
      {"agents.exchange.read", "auto"}, {"  agents.exchange.read ", "auto"}, {"agents.exchange.trade", "ask"},
      {"read", "ask"},                  {"agents.read.write", "ask"},        {"agents.exchange.Read", "ask"},
      {"", "ask"},                      {"x.read", "auto"},
  };
  for (const auto& [scope, want] : cases) EXPECT_EQ(agents::ScopePolicy(scope), want) << scope;
}

TEST(ToolCatalogue, PinsThenGroupsThenTheToolsOwnDefault) {
  const FakeTool read("read", ""), write("write", "ask"), plug("plug_tool", "ask", "plugin"), quiet("quiet", "");
  const BareTool bare;
  const PolicyMap pins = {{"read", "deny"}, {"quiet", "sometimes"}};
  const PolicyMap groups = {{"builtin", "auto"}, {"plugin", "bogus"}};
  struct Case {
    const agentcore::Tool* tool;
    const char* policy;
    bool pinned;
  };
  const Case cases[] = {
      {&read, "deny", true},
      {&write, "auto", false},  // the group's auto is shown even over a default of ask
      {&plug, "ask", false},    // an invalid group policy falls through to the default
      {&quiet, "auto", false},  // an invalid pin falls through to the group
      {&bare, "auto", false},
  };
  for (const auto& c : cases) {
    auto [policy, pinned] = agents::EffectiveToolPolicy(*c.tool, pins, groups);
    EXPECT_EQ(policy, c.policy) << c.tool->Name();
    EXPECT_EQ(pinned, c.pinned) << c.tool->Name();
  }
  // Without settings every tool keeps its own default, an empty one as it is.
  EXPECT_EQ(agents::EffectiveToolPolicy(write, {}, {}).first, "ask");
  EXPECT_EQ(agents::EffectiveToolPolicy(read, {}, {}).first, "");
  EXPECT_EQ(agents::EffectiveToolPolicy(bare, {}, {}).first, "auto");

  const json::Value row = agents::ToolInfo(read, pins, groups, {"read"});
  EXPECT_EQ(row["source"], "builtin");
  EXPECT_EQ(row["server"], "");
  EXPECT_EQ(row["pinned"], true);
  EXPECT_EQ(row["disabled"], true);
  const json::Value plain = agents::ToolInfo(plug, {}, {}, {"read"});
  EXPECT_FALSE(plain.contains("pinned"));
  EXPECT_FALSE(plain.contains("disabled"));
}

TEST(ToolCatalogue, AppToolsActForTheCallingUser) {
  std::uint64_t seen = 0;
  std::string seen_args;
  ::mcp::InternalTool t{.Key = "k", .AppID = "brimel_agents", .Name = "exchange_orders", .Description = "Orders",
                        .Scope = "agents.exchange.read",
                        .Invoke = [&](const context::Context&, std::uint64_t user, std::string_view args) {
                          seen = user;
                          seen_args = std::string(args);
                          return std::pair<std::string, bool>{"rows", false};
                        }};
  agents::InternalAppTool reads(t);
  EXPECT_EQ(reads.DefaultPolicy(), "auto");
  EXPECT_TRUE(reads.IsConcurrencySafe());
  EXPECT_EQ(reads.ToolSource(), "app");
  EXPECT_EQ(reads.ToolServer(), "brimel_agents");
  EXPECT_EQ(reads.InputSchema(), agents::kDefaultToolSchema);
  auto r = reads.Execute(context::Background(), {.UserID = 42, .Args = R"({"connectionId":3})"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Text, "rows");
  EXPECT_EQ(seen, 42u);
  EXPECT_EQ(seen_args, R"({"connectionId":3})");
  t.Scope = "agents.exchange.trade";
  agents::InternalAppTool trades(t);
  EXPECT_EQ(trades.DefaultPolicy(), "ask");
  EXPECT_FALSE(trades.IsConcurrencySafe());
}

}  // namespace
