// Google Gemini generateContent.

#include "codec/percent.hpp"
#include "global/format.hpp"
#include "llm/internal/step_model.hpp"

namespace llm::internal {
namespace {

using nlohmann::json;

json ContentPart(const Part& p) {
  switch (p.kind) {
    case Part::Kind::kText:
      return {{"text", p.text}};
    case Part::Kind::kReasoning:
      return nullptr;
    case Part::Kind::kImage: {
      std::string media, data;
      if (SplitDataURL(p.text, media, data)) return {{"inlineData", {{"mimeType", media}, {"data", data}}}};
      return {{"fileData", {{"fileUri", p.text}}}};
    }
    case Part::Kind::kToolCall:
      return {{"functionCall", {{"name", p.call.name}, {"args", ArgumentsObject(p.call.arguments)}}}};
    case Part::Kind::kToolResult: {
      json response = {{p.result.is_error ? "error" : "output", p.result.output}};
      return {{"functionResponse", {{"name", p.result.name}, {"response", std::move(response)}}}};
    }
  }
  return nullptr;
}

class Gemini final : public StepModel {
 public:
  explicit Gemini(ModelOptions o)
      : StepModel(std::move(o),
                  {.provider_id = "google_gemini", .base_url = kGeminiBaseURL, .auth_header = "x-goog-api-key"}) {}

 protected:
  global::Result<StepResult> Step(const context::Context& c, const CallOptions& o, const std::vector<Message>& messages,
                                  const StreamSink* sink) const override {
    std::string system = o.system;
    json body = {{"contents", Turns(messages, system,
                                              {.model_role = "model", .parts_key = "parts", .part = &ContentPart})}};
    if (!system.empty()) body["systemInstruction"] = {{"parts", json::array({{{"text", system}}})}};
    json config = json::object();
    if (o.temperature) config["temperature"] = *o.temperature;
    if (o.max_output_tokens) config["maxOutputTokens"] = *o.max_output_tokens;
    const json& thinking = Get(Get(o.provider_options, "google"), "thinkingConfig");
    if (thinking.is_object()) {
      json t = thinking;
      // Ask for the thoughts too, so the reasoning can be shown.
      if (!t.contains("includeThoughts") && Int(t, "thinkingBudget") != 0) t["includeThoughts"] = true;
      config["thinkingConfig"] = std::move(t);
    }
    if (!config.empty()) body["generationConfig"] = std::move(config);
    if (!o.tools.empty()) {
      json decls = json::array();
      for (const Tool& t : o.tools) decls.push_back(ToolDeclaration(t, "parameters"));
      body["tools"] = json::array({{{"functionDeclarations", std::move(decls)}}});
    }

    StepResult r;
    const std::string& provider = Options().provider_id;
    // Reads one response object (a whole answer or one streamed chunk).
    auto read = [&](const json& chunk) -> global::Error {
      if (chunk.contains("error")) {
        return global::Errorf("%s: stream error: %s", provider, Str(Get(chunk, "error"), "message"));
      }
      if (std::string v = Str(chunk, "modelVersion"); !v.empty()) r.model_id = v;
      const json& usage = Get(chunk, "usageMetadata");
      if (usage.is_object()) {
        r.usage.input_tokens = Int(usage, "promptTokenCount");
        r.usage.output_tokens = Int(usage, "candidatesTokenCount") + Int(usage, "thoughtsTokenCount");
        r.usage.reasoning_tokens = Int(usage, "thoughtsTokenCount");
        r.usage.cache_read_tokens = Int(usage, "cachedContentTokenCount");
      }
      const json& candidates = Get(chunk, "candidates");
      if (!candidates.is_array() || candidates.empty()) return {};
      if (std::string f = Str(candidates[0], "finishReason"); !f.empty()) r.finish_reason = f;
      const json& parts = Get(Get(candidates[0], "content"), "parts");
      if (!parts.is_array()) return {};
      for (const json& part : parts) {
        const json& fc = Get(part, "functionCall");
        if (fc.is_object()) {
          if (r.tool_calls.size() >= kMaxToolCalls) return global::Errorf("%s: too many tool calls", provider);
          std::string id = Str(fc, "id");
          if (id.empty()) id = global::Sprintf("call_%d", r.tool_calls.size() + 1);
          r.tool_calls.push_back({id, Str(fc, "name"), Get(fc, "args").is_object() ? Get(fc, "args").dump() : "{}"});
          continue;
        }
        std::string text = Str(part, "text");
        if (text.empty()) continue;
        bool thought = Get(part, "thought").is_boolean() && Get(part, "thought").get<bool>();
        const auto kind = thought ? StreamEvent::Kind::kReasoning : StreamEvent::Kind::kText;
        if (global::Error err = Deliver(r, sink, kind, text)) return err;
      }
      return {};
    };

    const std::string url =
        BaseURL() + "/v1beta/models/" + codec::PercentEncode(Options().model_id, codec::kPathSegment);
    if (sink == nullptr) {
      json out;
      if (global::Error err = PostJSON(c, url + ":generateContent", body, out)) return err;
      if (global::Error err = read(out)) return err;
      return r;
    }
    auto on_event = [&](const std::string&, const std::string& data) -> global::Error {
      json chunk = ParseServiceJSON(data);
      if (!chunk.is_object()) return global::Errorf("%s: malformed stream chunk", provider);
      return read(chunk);
    };
    if (global::Error err = PostStream(c, url + ":streamGenerateContent?alt=sse", body, on_event)) return err;
    return r;
  }
};

}  // namespace
}  // namespace llm::internal

namespace llm {

ModelPtr NewGemini(ModelOptions o) { return std::make_shared<internal::Gemini>(std::move(o)); }

}  // namespace llm
