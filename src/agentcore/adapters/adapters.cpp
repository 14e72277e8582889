#include "agentcore/adapters/adapters.hpp"

namespace agentcore::adapters {

std::vector<llm::Tool> ToProviderTools(const std::vector<std::shared_ptr<const Tool>>& tools) {
  std::vector<llm::Tool> out;
  for (const auto& t : tools) {
    auto schema = nlohmann::json::parse(t->InputSchema(), nullptr, false);
    out.push_back({.name = t->Name(), .description = t->Description(),
                   .input_schema = schema.is_discarded() ? nlohmann::json::object() : schema});
  }
  return out;
}

std::vector<llm::Message> ToProviderMessages(const std::vector<Message>& messages) {
  using K = llm::Part::Kind;
  std::vector<llm::Message> out;
  for (const Message& m : messages) {
    llm::Message lm;
    if (m.Role == "user") {
      lm.role = llm::Role::kUser;
      if (m.Images.empty()) {
        lm.parts.push_back({.kind = K::kText, .text = m.Text});  // even when empty
      } else {
        if (!m.Text.empty()) lm.parts.push_back({.kind = K::kText, .text = m.Text});
        for (const auto& url : m.Images) lm.parts.push_back({.kind = K::kImage, .text = url});
      }
    } else if (m.Role == "assistant") {
      lm.role = llm::Role::kAssistant;
      if (!m.Reasoning.empty()) lm.parts.push_back({.kind = K::kReasoning, .text = m.Reasoning});
      if (!m.Text.empty()) lm.parts.push_back({.kind = K::kText, .text = m.Text});
      for (const auto& call : m.ToolCalls) {
        lm.parts.push_back({.kind = K::kToolCall, .call = {call.CallID, call.Name, call.Args}});
      }
    } else if (m.Role == "tool") {
      lm.role = llm::Role::kTool;
      if (m.ToolResults.empty()) {
        lm.parts.push_back({.kind = K::kToolResult, .result = {.call_id = m.CallID, .output = m.Text}});
      }
      for (const auto& r : m.ToolResults) {
        lm.parts.push_back({.kind = K::kToolResult, .result = {.call_id = r.CallID, .output = r.Text}});
      }
    } else {
      continue;
    }
    if (!lm.parts.empty()) out.push_back(std::move(lm));
  }
  return out;
}

global::Result<StepOutput> RunStep(const context::Context& c, const llm::ModelPtr& model, const std::string& system,
                                   std::vector<llm::Message> messages, std::vector<llm::Tool> tools,
                                   const nlohmann::json& provider_options, const std::optional<StepParams>& params,
                                   const std::function<void(const llm::StreamEvent&)>& on_chunk) {
  llm::CallOptions o{.system = system, .messages = std::move(messages), .tools = std::move(tools)};
  if (provider_options.is_object() && !provider_options.empty()) o.provider_options = provider_options;
  if (params && params->Temperature) o.temperature = params->Temperature;
  if (params && params->MaxOutputTokens && *params->MaxOutputTokens > 0) o.max_output_tokens = params->MaxOutputTokens;
  auto r = model->Stream(c, o, [&](const llm::StreamEvent& ev) -> global::Error {
    if (on_chunk) on_chunk(ev);
    return {};
  });
  if (!r.ok()) return r.error();
  return StepOutput{.Text = r->text, .Reasoning = r->reasoning, .ToolCalls = r->tool_calls, .Usage = r->usage,
                    .FinishReason = r->finish_reason};
}

}  // namespace agentcore::adapters
