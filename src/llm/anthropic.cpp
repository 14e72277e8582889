// Anthropic Messages.

#include <map>

#include "global/format.hpp"
#include "llm/internal/step_model.hpp"

namespace llm::internal {
namespace {

using nlohmann::json;

constexpr const char* kVersion = "2023-06-01";
// The service insists on max_tokens; this when the call sets none, and the
// room left for the answer above a thinking budget.
constexpr int kDefaultMaxTokens = 4096;

json ContentBlock(const Part& p) {
  switch (p.kind) {
    case Part::Kind::kText:
      return {{"type", "text"}, {"text", p.text}};
    case Part::Kind::kReasoning:
      return nullptr;  // not sent back without its signature
    case Part::Kind::kImage: {
      std::string media, data;
      if (SplitDataURL(p.text, media, data)) {
        return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media}, {"data", data}}}};
      }
      return {{"type", "image"}, {"source", {{"type", "url"}, {"url", p.text}}}};
    }
    case Part::Kind::kToolCall:
      return {{"type", "tool_use"},
              {"id", p.call.id},
              {"name", p.call.name},
              {"input", ArgumentsObject(p.call.arguments)}};
    case Part::Kind::kToolResult:
      return {{"type", "tool_result"},
              {"tool_use_id", p.result.call_id},
              {"content", p.result.output},
              {"is_error", p.result.is_error}};
  }
  return nullptr;
}

Dialect AnthropicDialect() {
  Dialect d{.provider_id = "anthropic", .base_url = kAnthropicBaseURL, .auth_header = "x-api-key"};
  d.headers.Set("anthropic-version", kVersion);
  return d;
}

class Anthropic final : public StepModel {
 public:
  explicit Anthropic(ModelOptions o) : StepModel(std::move(o), AnthropicDialect()) {}

 protected:
  global::Result<StepResult> Step(const context::Context& c, const CallOptions& o, const std::vector<Message>& messages,
                                  const StreamSink* sink) const override {
    std::string system = o.system;
    json msgs = Turns(messages, system, {.model_role = "assistant", .parts_key = "content", .part = &ContentBlock});
    std::int64_t max_tokens = o.max_output_tokens ? *o.max_output_tokens : kDefaultMaxTokens;
    json body = {{"model", Options().model_id}};
    const json& thinking = Get(o.provider_options, "thinking");
    if (thinking.is_object() && Str(thinking, "type") == "enabled") {
      std::int64_t budget = Int(thinking, "budgetTokens");
      if (budget == 0) budget = Int(thinking, "budget_tokens");
      body["thinking"] = {{"type", "enabled"}, {"budget_tokens", budget}};
      // The budget must stay below max_tokens, with room for the answer.
      if (max_tokens <= budget) max_tokens = budget + kDefaultMaxTokens;
    } else if (thinking.is_object()) {
      body["thinking"] = thinking;
    }
    body["max_tokens"] = max_tokens;
    if (!system.empty()) body["system"] = system;
    body["messages"] = std::move(msgs);
    if (o.temperature) body["temperature"] = *o.temperature;
    if (!o.tools.empty()) {
      json tools = json::array();
      for (const Tool& t : o.tools) tools.push_back(ToolDeclaration(t, "input_schema"));
      body["tools"] = std::move(tools);
    }
    if (sink != nullptr) body["stream"] = true;

    StepResult r;
    const std::string& provider = Options().provider_id;
    const std::string url = BaseURL() + "/v1/messages";
    if (sink == nullptr) {
      json out;
      if (global::Error err = PostJSON(c, url, body, out)) return err;
      r.model_id = Str(out, "model");
      r.finish_reason = Str(out, "stop_reason");
      r.usage.input_tokens = Int(Get(out, "usage"), "input_tokens");
      r.usage.output_tokens = Int(Get(out, "usage"), "output_tokens");
      const json& content = Get(out, "content");
      if (content.is_array()) {
        for (const json& block : content) {
          std::string type = Str(block, "type");
          if (type == "text") r.text += Str(block, "text");
          if (type == "thinking") r.reasoning += Str(block, "thinking");
          if (type == "tool_use") r.tool_calls.push_back({Str(block, "id"), Str(block, "name"), Get(block, "input").dump()});
        }
      }
      return r;
    }

    std::map<std::int64_t, ToolCall> calls;  // tool_use blocks by index
    auto on_event = [&](const std::string&, const std::string& data) -> global::Error {
      json ev = ParseServiceJSON(data);
      if (!ev.is_object()) return global::Errorf("%s: malformed stream event", provider);
      std::string type = Str(ev, "type");
      if (type == "message_start") {
        const json& msg = Get(ev, "message");
        r.model_id = Str(msg, "model");
        r.usage.input_tokens = Int(Get(msg, "usage"), "input_tokens");
        r.usage.output_tokens = Int(Get(msg, "usage"), "output_tokens");
        r.usage.cache_read_tokens = Int(Get(msg, "usage"), "cache_read_input_tokens");
        r.usage.cache_write_tokens = Int(Get(msg, "usage"), "cache_creation_input_tokens");
      } else if (type == "content_block_start") {
        const json& block = Get(ev, "content_block");
        if (Str(block, "type") == "tool_use") {
          if (calls.size() >= kMaxToolCalls) return global::Errorf("%s: too many tool calls", provider);
          calls[Int(ev, "index")] = {Str(block, "id"), Str(block, "name"), ""};
        }
      } else if (type == "content_block_delta") {
        const json& delta = Get(ev, "delta");
        std::string kind = Str(delta, "type");
        if (kind == "text_delta") {
          return Deliver(r, sink, StreamEvent::Kind::kText, Str(delta, "text"));
        } else if (kind == "thinking_delta") {
          return Deliver(r, sink, StreamEvent::Kind::kReasoning, Str(delta, "thinking"));
        } else if (kind == "input_json_delta") {
          auto it = calls.find(Int(ev, "index"));
          if (it != calls.end()) it->second.arguments += Str(delta, "partial_json");
        }
      } else if (type == "message_delta") {
        if (std::string stop = Str(Get(ev, "delta"), "stop_reason"); !stop.empty()) r.finish_reason = stop;
        const json& usage = Get(ev, "usage");
        if (usage.contains("output_tokens")) r.usage.output_tokens = Int(usage, "output_tokens");
        if (usage.contains("input_tokens")) r.usage.input_tokens = Int(usage, "input_tokens");
      } else if (type == "error") {
        return global::Errorf("%s: stream error: %s", provider, Str(Get(ev, "error"), "message"));
      }
      return {};
    };
    if (global::Error err = PostStream(c, url, body, on_event)) return err;
    for (auto& [_, call] : calls) {
      if (call.arguments.empty()) call.arguments = "{}";
      r.tool_calls.push_back(std::move(call));
    }
    return r;
  }
};

}  // namespace
}  // namespace llm::internal

namespace llm {

ModelPtr NewAnthropic(ModelOptions o) { return std::make_shared<internal::Anthropic>(std::move(o)); }

}  // namespace llm
