// OpenAI Chat Completions and the services that speak it.

#include <algorithm>
#include <map>

#include "global/format.hpp"
#include "llm/internal/step_model.hpp"

namespace llm::internal {
namespace {

using nlohmann::json;

std::string JoinText(const Message& m) {
  std::string out;
  for (const Part& p : m.parts) {
    if (p.kind == Part::Kind::kText) out += p.text;
  }
  return out;
}

json Messages(const std::string& system, const std::vector<Message>& messages) {
  json out = json::array();
  if (!system.empty()) out.push_back({{"role", "system"}, {"content", system}});
  for (const Message& m : messages) {
    switch (m.role) {
      case Role::kSystem: out.push_back({{"role", "system"}, {"content", JoinText(m)}}); break;
      case Role::kUser: {
        bool images = std::any_of(m.parts.begin(), m.parts.end(), [](const Part& p) { return p.kind == Part::Kind::kImage; });
        if (!images) {
          out.push_back({{"role", "user"}, {"content", JoinText(m)}});
          break;
        }
        json content = json::array();
        for (const Part& p : m.parts) {
          if (p.kind == Part::Kind::kText && !p.text.empty()) content.push_back({{"type", "text"}, {"text", p.text}});
          if (p.kind == Part::Kind::kImage) content.push_back({{"type", "image_url"}, {"image_url", {{"url", p.text}}}});
        }
        out.push_back({{"role", "user"}, {"content", std::move(content)}});
        break;
      }
      case Role::kAssistant: {
        json msg = {{"role", "assistant"}};
        std::string text = JoinText(m);
        json calls = json::array();
        for (const Part& p : m.parts) {
          if (p.kind != Part::Kind::kToolCall) continue;
          calls.push_back({{"id", p.call.id},
                           {"type", "function"},
                           {"function", {{"name", p.call.name}, {"arguments", p.call.arguments}}}});
        }
        msg["content"] = text.empty() && !calls.empty() ? json(nullptr) : json(text);
        if (!calls.empty()) msg["tool_calls"] = std::move(calls);
        out.push_back(std::move(msg));
        break;
      }
      case Role::kTool:
        for (const Part& p : m.parts) {
          if (p.kind != Part::Kind::kToolResult) continue;
          out.push_back({{"role", "tool"}, {"tool_call_id", p.result.call_id}, {"content", p.result.output}});
        }
        break;
    }
  }
  return out;
}

void ReadUsage(const json& chunk, Usage& u) {
  const json& usage = Get(chunk, "usage");
  if (!usage.is_object()) return;
  u.input_tokens = Int(usage, "prompt_tokens");
  u.output_tokens = Int(usage, "completion_tokens");
  u.reasoning_tokens = Int(Get(usage, "completion_tokens_details"), "reasoning_tokens");
  u.cache_read_tokens = Int(Get(usage, "prompt_tokens_details"), "cached_tokens");
}

std::string ServiceError(const std::string& provider, const json& j) {
  const json& e = Get(j, "error");
  std::string msg = e.is_object() ? Str(e, "message") : (e.is_string() ? e.get<std::string>() : e.dump());
  return global::Sprintf("%s: stream error: %s", provider, msg);
}

class OpenAIChat final : public StepModel {
 public:
  explicit OpenAIChat(ModelOptions o)
      : StepModel(std::move(o), {.provider_id = "openai",
                                 .base_url = kOpenAIBaseURL,
                                 .auth_header = "Authorization",
                                 .auth_prefix = "Bearer "}) {}

 protected:
  global::Result<StepResult> Step(const context::Context& c, const CallOptions& o, const std::vector<Message>& messages,
                                  const StreamSink* sink) const override {
    json body = {{"model", Options().model_id}, {"messages", Messages(o.system, messages)}};
    if (o.temperature) body["temperature"] = *o.temperature;
    if (o.max_output_tokens) body["max_tokens"] = *o.max_output_tokens;
    if (!o.tools.empty()) {
      json tools = json::array();
      for (const Tool& t : o.tools) {
        tools.push_back({{"type", "function"}, {"function", ToolDeclaration(t, "parameters")}});
      }
      body["tools"] = std::move(tools);
    }
    if (sink != nullptr) {
      body["stream"] = true;
      body["stream_options"] = {{"include_usage", true}};
    }
    if (o.provider_options.is_object()) {
      for (const auto& [k, v] : o.provider_options.items()) body[k] = v;
    }

    StepResult r;
    const std::string& provider = Options().provider_id;
    if (sink == nullptr) {
      json out;
      if (global::Error err = PostJSON(c, BaseURL() + "/chat/completions", body, out)) return err;
      r.model_id = Str(out, "model");
      ReadUsage(out, r.usage);
      const json& choices = Get(out, "choices");
      if (choices.is_array() && !choices.empty()) {
        const json& msg = Get(choices[0], "message");
        r.finish_reason = Str(choices[0], "finish_reason");
        r.text = Str(msg, "content");
        r.reasoning = Str(msg, "reasoning_content");
        const json& tcs = Get(msg, "tool_calls");
        if (tcs.is_array()) {
          for (const json& tc : tcs) {
            const json& fn = Get(tc, "function");
            r.tool_calls.push_back({Str(tc, "id"), Str(fn, "name"), Str(fn, "arguments")});
          }
        }
      }
      return r;
    }

    // Tool calls arrive in pieces keyed by their index.
    std::map<std::int64_t, ToolCall> calls;
    bool done = false;
    auto on_event = [&](const std::string&, const std::string& data) -> global::Error {
      if (done) return {};
      if (data == "[DONE]") {
        done = true;
        return {};
      }
      json chunk = ParseServiceJSON(data);
      if (!chunk.is_object()) return global::Errorf("%s: malformed stream chunk", provider);
      if (chunk.contains("error")) return global::Error::New(ServiceError(provider, chunk));
      if (r.model_id.empty()) r.model_id = Str(chunk, "model");
      ReadUsage(chunk, r.usage);
      const json& choices = Get(chunk, "choices");
      if (!choices.is_array() || choices.empty()) return {};
      const json& choice = choices[0];
      if (std::string f = Str(choice, "finish_reason"); !f.empty()) r.finish_reason = f;
      const json& delta = Get(choice, "delta");
      if (!delta.is_object()) return {};
      std::string reasoning = Str(delta, "reasoning_content");
      if (reasoning.empty()) reasoning = Str(delta, "reasoning");
      if (global::Error err = Deliver(r, sink, StreamEvent::Kind::kReasoning, reasoning)) return err;
      if (global::Error err = Deliver(r, sink, StreamEvent::Kind::kText, Str(delta, "content"))) return err;
      const json& tcs = Get(delta, "tool_calls");
      if (tcs.is_array()) {
        for (const json& tc : tcs) {
          if (!tc.is_object()) continue;
          if (calls.size() >= kMaxToolCalls && !calls.contains(Int(tc, "index"))) {
            return global::Errorf("%s: too many tool calls", provider);
          }
          ToolCall& call = calls[Int(tc, "index")];
          if (std::string id = Str(tc, "id"); !id.empty()) call.id = id;
          const json& fn = Get(tc, "function");
          call.name += Str(fn, "name");
          call.arguments += Str(fn, "arguments");
        }
      }
      return {};
    };
    if (global::Error err = PostStream(c, BaseURL() + "/chat/completions", body, on_event)) return err;
    for (auto& [_, call] : calls) r.tool_calls.push_back(std::move(call));
    return r;
  }
};

}  // namespace
}  // namespace llm::internal

namespace llm {

ModelPtr NewOpenAIChat(ModelOptions o) { return std::make_shared<internal::OpenAIChat>(std::move(o)); }

}  // namespace llm
