#pragma once
// The web_search tool: the agent's query, with its operators, through the
// web-search engine; the answer is plain text with numbered sources.
//
//   registry.Register(std::make_shared<tools::WebSearchTool>(engine));

#include <memory>
#include <string>

#include "agentcore/agentcore.hpp"
#include "apps/agents/tools/tools.hpp"
#include "apps/agents/websearch/websearch.hpp"

namespace agents::tools {

class WebSearchTool final : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  explicit WebSearchTool(std::shared_ptr<const websearch::Engine> engine) : engine_(std::move(engine)) {}

  std::string Name() const override { return "web_search"; }
  bool IsConcurrencySafe() const override { return true; }
  agentcore::PolicyMode DefaultPolicy() const override { return agentcore::kPolicyAuto; }
  std::string Description() const override;
  std::string InputSchema() const override;
  /// Never returns an error; failures are results with IsError set.
  global::Result<ToolResult> Execute(const context::Context& c, const ToolRequest& req) const override;

  const std::shared_ptr<const websearch::Engine>& Engine() const { return engine_; }

 private:
  std::shared_ptr<const websearch::Engine> engine_;
};

}  // namespace agents::tools
