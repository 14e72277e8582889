#pragma once
// One model step of an agent turn through the LLM client: the agent's
// messages and tools converted, the answer streamed to a callback, the
// step's text, reasoning, tool calls, usage and finish reason returned.
// The client never runs the tools: the run engine does.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentcore/agentcore.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "llm/llm.hpp"

namespace agentcore::adapters {

struct StepParams {
  std::optional<double> Temperature;
  std::optional<int> MaxOutputTokens;
};

struct StepOutput {
  std::string Text;
  std::string Reasoning;
  std::vector<llm::ToolCall> ToolCalls;
  llm::Usage Usage;
  std::string FinishReason;
};

/// One tool definition per agent tool, in order, without executors.
std::vector<llm::Tool> ToProviderTools(const std::vector<std::shared_ptr<const Tool>>& tools);
/// The client's messages, in order; messages that convert to nothing are
/// dropped.
std::vector<llm::Message> ToProviderMessages(const std::vector<Message>& messages);

/// Streams one step; `on_chunk` (may be empty) sees every event in order on
/// this thread. A stream that fails midway returns its error, also after
/// chunks were delivered.
global::Result<StepOutput> RunStep(const context::Context& c, const llm::ModelPtr& model, const std::string& system,
                                   std::vector<llm::Message> messages, std::vector<llm::Tool> tools,
                                   const nlohmann::json& provider_options, const std::optional<StepParams>& params,
                                   const std::function<void(const llm::StreamEvent&)>& on_chunk);

}  // namespace agentcore::adapters
