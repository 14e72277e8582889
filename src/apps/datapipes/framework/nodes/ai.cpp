#include "apps/datapipes/framework/nodes/ai.hpp"

#include <cctype>

#include "aiproviders/aiproviders.hpp"
#include "apps/datapipes/framework/envelope/envelope.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "global/format.hpp"
#include "global/mapstruct.hpp"
#include "ratelimit/caller_context.hpp"

namespace datapipes::nodes {

void AIConfig::Describe(rec::Record<AIConfig>& r) {
  r.Name("ai.AIConfig");
  r.Field("Provider", &AIConfig::Provider).Json("provider").Map("provider").Rules("required");
  r.Field("Model", &AIConfig::Model).Json("model").Map("model").Rules("required");
  r.Field("Prompt", &AIConfig::Prompt).Json("prompt").Map("prompt").Rules("required");
  r.Field("SystemPrompt", &AIConfig::SystemPrompt).Json("systemPrompt").Map("systemPrompt");
  r.Field("Temperature", &AIConfig::Temperature).Json("temperature").Map("temperature");
  r.Field("TriggerMode", &AIConfig::TriggerMode).Json("triggerMode").Map("triggerMode");
  r.Field("DebounceSecs", &AIConfig::DebounceSecs).Json("debounceSecs").Map("debounceSecs");
  r.Field("OutputJSON", &AIConfig::OutputJSON).Json("outputJson").Map("outputJson");
}

types::ParseResult AIConfig::Parse(const json::Value& config) {
  if (auto err = global::MapToStruct(config, *this)) return {std::nullopt, err};
  if (Temperature == 0) Temperature = 0.7;
  if (TriggerMode.empty()) TriggerMode = "every";
  if (DebounceSecs <= 0) DebounceSecs = 60;
  return {};
}

namespace {

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

bool Decodes(const std::string& text) { return json::Parse(text).ok(); }

// The text between `open` and `close` (first and last), when it decodes.
std::string Span(const std::string& s, char open, char close) {
  const std::size_t a = s.find(open), b = s.rfind(close);
  if (a == std::string::npos || b == std::string::npos || a >= b) return "";
  std::string cut = s.substr(a, b - a + 1);
  return Decodes(cut) ? cut : "";
}

}  // namespace

std::string ExtractJSON(const std::string& answer) {
  static const std::string kFence = "```";
  if (std::size_t at = answer.find(kFence + "json"); at != std::string::npos) {
    const std::size_t start = at + kFence.size() + 4;
    const std::size_t end = answer.find(kFence, start);
    if (end != std::string::npos && end > start) return Trim(std::string_view(answer).substr(start, end - start));
  }
  if (std::size_t at = answer.find(kFence); at != std::string::npos) {
    std::size_t start = at + kFence.size();
    const std::size_t nl = answer.find('\n', start);
    if (nl != std::string::npos) start = nl + 1;
    const std::size_t end = answer.find(kFence, start);
    if (end != std::string::npos && end > start) {
      std::string block = Trim(std::string_view(answer).substr(start, end - start));
      if (Decodes(block)) return block;
    }
  }
  if (std::string s = Span(answer, '{', '}'); !s.empty()) return s;
  return Span(answer, '[', ']');
}

bool AIProcessor::ShouldCall(const clk::Clock& clock) {
  if (config_.TriggerMode != "debounced") return true;
  std::lock_guard lk(mu_);
  const clk::TimePoint now = clock.Now();
  if (last_call_ && now - *last_call_ < std::chrono::seconds(config_.DebounceSecs)) return false;
  last_call_ = now;
  return true;
}

std::string AIProcessor::InterpolatePrompt(const Value& v) const {
  Value data;
  std::string prompt = FillPlaceholders(config_.Prompt, v, &data);
  std::string j = data.JSON();
  ReplaceAll(j, "<", "\\u003c");
  ReplaceAll(j, ">", "\\u003e");
  ReplaceAll(j, "&", "\\u0026");
  ReplaceAll(prompt, "{{json}}", j);
  return prompt;
}

global::Error AIProcessor::Process(const context::Context& c, executer::Node& node) {
  if (!ShouldCall(node.Clock())) return {};
  const auto inputs = node.GetInputValues();
  auto it = inputs.find("input");
  if (it == inputs.end()) return {};
  const std::string prompt = InterpolatePrompt(it->second);
  auto fail = [&](std::string text, global::Error err) {
    NoteInstance(node.InstanceID, text);
    node.Emit("error", Value(std::move(text)));
    return err;
  };

  auto model = aiproviders::NewLanguageModel(config_.Provider, config_.Model, aiproviders::registry::Config::object());
  if (!model.ok()) return fail(global::Sprintf("Failed to create AI model: %v", model.error()), model.error());
  json::Value params{{"messages", json::Value::array({{{"role", "user"}, {"content", prompt}}})},
                     {"temperature", config_.Temperature},
                     {"maxOutputTokens", kAIMaxOutputTokens}};
  if (!config_.SystemPrompt.empty()) params["systemInstruction"] = config_.SystemPrompt;
  const context::Context tagged = ratelimit::WithCaller(
      c, {.Kind = "builtin", .Component = "ai/" + config_.Provider, .Class = std::string(ratelimit::kBackground)});
  auto answer = aiproviders::SendPrompt(tagged, *model, {.Name = "sendPrompt", .Params = std::move(params)});
  if (!answer.ok()) return fail(global::Sprintf("AI call failed: %v", answer.error()), answer.error());
  NoteInstance(node.InstanceID, "AI response received", answer->Usage.ToJSON());

  if (!config_.OutputJSON) {
    node.Emit("output", Value(answer->Text));
    return {};
  }
  const std::string j = ExtractJSON(answer->Text);
  if (j.empty()) return fail("AI response was not valid JSON", global::Error::New("ai response was not valid JSON"));
  auto parsed = json::Parse(j);
  global::Error decode_err;
  if (!parsed.ok()) {
    decode_err = parsed.error();
  } else if (!parsed->is_object()) {
    decode_err = global::Errorf("the answer's JSON is %s, not an object", rec::internal::JsonKindName(*parsed));
  }
  if (decode_err) return fail(global::Sprintf("AI JSON response parse failed: %v", decode_err), decode_err);
  for (auto m = parsed->begin(); m != parsed->end(); ++m) {
    const bool wired = std::any_of(node.Outputs.begin(), node.Outputs.end(),
                                   [&](const executer::OutputPort& p) { return p.Name == m.key(); });
    if (wired) node.Emit(m.key(), FromJSONFloats(m.value()));
  }
  return {};
}

std::vector<std::pair<std::string, Built>> AIBehaviours() {
  return {{"ai", ConfigBuilt<AIConfig>(false, [](std::uint64_t, AIConfig c) {
             return std::make_shared<AIProcessor>(std::move(c));
           })}};
}

}  // namespace datapipes::nodes
