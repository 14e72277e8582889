#include "llm/internal/step_model.hpp"

#include <algorithm>
#include <utility>

#include "global/format.hpp"
#include "global/json.hpp"
#include "httpclient/sse.hpp"

namespace llm {

Message Message::Text(Role role, std::string text) {
  Message m;
  m.role = role;
  m.parts.push_back({.kind = Part::Kind::kText, .text = std::move(text)});
  return m;
}

namespace internal {
namespace {

// Enough of an error body to say what went wrong.
constexpr std::size_t kErrorBodyHead = 4096;
constexpr std::size_t kErrorBodyShown = 300;

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

ToolResult RunTool(const context::Context& c, const std::vector<Tool>& tools, const ToolCall& call) {
  ToolResult r{.call_id = call.id, .name = call.name};
  auto it = std::find_if(tools.begin(), tools.end(), [&](const Tool& t) { return t.name == call.name; });
  if (it == tools.end() || !it->execute) {
    r.output = global::Sprintf("tool %q is not available", call.name);
    r.is_error = true;
    return r;
  }
  auto out = it->execute(c, call.arguments);
  if (!out.ok()) {
    r.output = out.error().Text();
    r.is_error = true;
  } else {
    r.output = std::move(*out);
  }
  return r;
}

}  // namespace

nlohmann::json ArgumentsObject(const std::string& text) {
  nlohmann::json v = ParseServiceJSON(text);
  return v.is_object() ? v : nlohmann::json::object();
}

void AppendSystem(std::string& system, const std::string& text) {
  if (!system.empty()) system += "\n\n";
  system += text;
}

bool SplitDataURL(const std::string& url, std::string& media_type, std::string& data) {
  if (!url.starts_with("data:")) return false;
  std::size_t comma = url.find(',');
  if (comma == std::string::npos) return false;
  std::string head = url.substr(5, comma - 5);
  if (!head.ends_with(";base64")) return false;
  media_type = head.substr(0, head.size() - 7);
  data = url.substr(comma + 1);
  return true;
}

std::string TrimSlashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

nlohmann::json ParseServiceJSON(std::string_view text) {
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

const nlohmann::json& Get(const nlohmann::json& j, const char* key) {
  static const nlohmann::json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

std::string Str(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = Get(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::int64_t Int(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = Get(j, key);
  return v.is_number_integer() ? v.get<std::int64_t>() : 0;
}

global::Error Deliver(StepResult& r, const StreamSink* sink, StreamEvent::Kind kind, const std::string& text) {
  (kind == StreamEvent::Kind::kReasoning ? r.reasoning : r.text) += text;
  if (sink == nullptr || text.empty()) return {};
  return (*sink)({.kind = kind, .text = text});
}

nlohmann::json Turns(const std::vector<Message>& messages, std::string& system, const TurnForm& form) {
  nlohmann::json out = nlohmann::json::array();
  for (const Message& m : messages) {
    nlohmann::json parts = nlohmann::json::array();
    for (const Part& p : m.parts) {
      if (p.kind == Part::Kind::kText && m.role == Role::kSystem) {
        AppendSystem(system, p.text);
        continue;
      }
      if (p.kind == Part::Kind::kText && p.text.empty()) continue;
      if (nlohmann::json written = form.part(p); !written.is_null()) parts.push_back(std::move(written));
    }
    if (parts.empty()) continue;
    const char* role = m.role == Role::kAssistant ? form.model_role : "user";
    out.push_back({{"role", role}, {form.parts_key, std::move(parts)}});
  }
  return out;
}

nlohmann::json ToolDeclaration(const Tool& t, const char* schema_key) {
  return {{"name", t.name}, {"description", t.description}, {schema_key, t.input_schema}};
}

namespace {
// The options with the dialect's provider ID where they name none; the
// outbound client is named after it.
ModelOptions& WithProvider(ModelOptions& o, const Dialect& d) {
  if (o.provider_id.empty()) o.provider_id = d.provider_id;
  return o;
}

ratelimit::Client TakeClient(ModelOptions& o) {
  if (!o.http) return ratelimit::HTTPClient("ai/" + o.provider_id);
  ratelimit::Client c = std::move(*o.http);
  o.http.reset();
  return c;
}
}  // namespace

StepModel::StepModel(ModelOptions o, Dialect d) : dialect_(std::move(d)), http_(TakeClient(WithProvider(o, dialect_))) {
  options_ = std::move(o);
  base_ = TrimSlashes(options_.base_url.empty() ? dialect_.base_url : options_.base_url);
}

global::Result<GenerateResult> StepModel::Generate(const context::Context& c, const CallOptions& o) const {
  return Run(c, o, nullptr);
}

global::Result<GenerateResult> StepModel::Stream(const context::Context& c, const CallOptions& o,
                                                 const StreamSink& sink) const {
  return Run(c, o, &sink);
}

global::Result<GenerateResult> StepModel::Run(const context::Context& c, const CallOptions& o,
                                              const StreamSink* sink) const {
  std::vector<Message> messages = o.messages;
  GenerateResult total;
  const int max_steps = std::max(1, o.max_steps);
  for (int step = 1;; ++step) {
    if (global::Error err = c.Err()) return err;
    auto r = Step(c, o, messages, sink);
    if (!r.ok()) return r.error();
    total.steps = step;
    total.text += r->text;
    total.reasoning += r->reasoning;
    total.tool_calls = r->tool_calls;
    total.model_id = r->model_id.empty() ? options_.model_id : r->model_id;
    total.finish_reason = r->finish_reason;
    total.usage.Add(r->usage);
    if (sink != nullptr) {
      for (const ToolCall& call : r->tool_calls) {
        if (global::Error err = (*sink)({.kind = StreamEvent::Kind::kToolCall, .call = call})) return err;
      }
      StreamEvent fin{.kind = StreamEvent::Kind::kStepFinish, .usage = r->usage, .finish_reason = r->finish_reason};
      if (global::Error err = (*sink)(fin)) return err;
    }
    if (r->tool_calls.empty() || o.tools.empty() || step >= max_steps) break;

    Message asked{.role = Role::kAssistant};
    if (!r->text.empty()) asked.parts.push_back({.kind = Part::Kind::kText, .text = r->text});
    Message answered{.role = Role::kTool};
    for (const ToolCall& call : r->tool_calls) {
      asked.parts.push_back({.kind = Part::Kind::kToolCall, .call = call});
      ToolResult res = RunTool(c, o.tools, call);
      if (sink != nullptr) {
        if (global::Error err = (*sink)({.kind = StreamEvent::Kind::kToolResult, .result = res})) return err;
      }
      answered.parts.push_back({.kind = Part::Kind::kToolResult, .result = std::move(res)});
    }
    messages.push_back(std::move(asked));
    messages.push_back(std::move(answered));
  }
  if (sink != nullptr) {
    StreamEvent fin{.kind = StreamEvent::Kind::kFinish, .usage = total.usage, .finish_reason = total.finish_reason};
    if (global::Error err = (*sink)(fin)) return err;
  }
  return total;
}

global::Error StepModel::PostJSON(const context::Context& c, const std::string& url, const nlohmann::json& body,
                                  nlohmann::json& out) const {
  return Post(c, url, body, false, {}, &out);
}

global::Error StepModel::PostStream(const context::Context& c, const std::string& url, const nlohmann::json& body,
                                    const EventFunc& on_event) const {
  return Post(c, url, body, true, on_event, nullptr);
}

global::Error StepModel::Post(const context::Context& c, const std::string& url, const nlohmann::json& body,
                              bool stream, const EventFunc& on_event, nlohmann::json* out) const {
  std::string token = options_.token;
  if (options_.token_source) {
    auto t = options_.token_source(c);
    if (!t.ok()) return t.error();
    token = std::move(*t);
  }
  httpclient::HTTPRequest req{.method = "POST", .url = url};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", stream ? "text/event-stream" : "application/json");
  if (!dialect_.auth_header.empty() && !token.empty()) {
    req.headers.Set(dialect_.auth_header, dialect_.auth_prefix + token);
  }
  for (const auto& [k, v] : dialect_.headers.Entries()) req.headers.Set(k, v);
  for (const auto& [k, v] : options_.headers.Entries()) req.headers.Set(k, v);
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  std::string head;  // the start of the body, for the error of a refused call
  global::Error stopped;
  std::optional<httpclient::SSEDecoder> decoder;
  if (stream) {
    decoder.emplace(kMaxSSELine, [&](const httpclient::SSEEvent& ev) { return on_event(ev.event, ev.data); });
    req.body_sink = [&](std::string_view chunk) -> global::Error {
      if (head.size() < kErrorBodyHead) head.append(chunk.substr(0, kErrorBodyHead - head.size()));
      return stopped = decoder->Feed(chunk);
    };
  }
  auto res = http_.Do(c, std::move(req));
  // A stream ended by its own events (a service error, a refused chunk, the
  // caller's sink) reports that error, not the transfer it cut short.
  if (!res.ok()) return stopped ? stopped : res.error();
  if (res->status_code != 200) {
    std::string_view text = TrimSpace(stream ? std::string_view(head) : std::string_view(res->body));
    return global::Errorf("%s: HTTP %d: %s", options_.provider_id, res->status_code,
                          std::string(json::CutUTF8(text, kErrorBodyShown)));
  }
  if (stream) return decoder->Finish();
  *out = ParseServiceJSON(res->body);
  if (out->is_discarded() || !out->is_object()) {
    return global::Errorf("%s: malformed response body", options_.provider_id);
  }
  return {};
}

}  // namespace internal
}  // namespace llm
