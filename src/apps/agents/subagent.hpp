#pragma once
// The "subagent" tool: the model of a running task hands a self-contained
// piece of work to a child task, which runs one turn while the call waits;
// the child's final answer is the tool's result.
//
//   registry.Register(std::make_shared<agents::SubagentTool>(&runner));

#include <string>
#include <string_view>

#include "agentcore/tools.hpp"

namespace agents {

class Runner;

inline constexpr std::string_view kSubagentToolName = "subagent";

/// A child's title: `title` trimmed, else "subagent: " and the trimmed
/// prompt's first 60 bytes (cut on a character boundary), "…" added when
/// the prompt is longer.
std::string SubagentTitle(const std::string& title, const std::string& prompt);

class SubagentTool : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  explicit SubagentTool(Runner* runner) : runner_(runner) {}
  std::string Name() const override { return std::string(kSubagentToolName); }
  std::string Description() const override;
  std::string InputSchema() const override;
  bool IsConcurrencySafe() const override { return false; }
  agentcore::PolicyMode DefaultPolicy() const override { return agentcore::kPolicyAuto; }
  /// Never an error: failures are results with the error flag.
  global::Result<agentcore::ToolResult> Execute(const context::Context& c,
                                                const agentcore::ToolRequest& req) const override;

 private:
  Runner* runner_;
};

}  // namespace agents
