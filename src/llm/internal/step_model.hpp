#pragma once
// What the three dialects share: the tool loop over single model calls and
// the HTTP exchange of one call (token, headers, body sink, status).

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/models.hpp"

namespace llm::internal {

/// What one model call returned; its step count stays 0.
using StepResult = GenerateResult;

/// The most tool calls one step may ask for; more fail the step.
inline constexpr std::size_t kMaxToolCalls = 128;

/// What a dialect fixes for every call: the provider ID and base URL the
/// options fall back to when they leave them empty, the header that carries
/// the token (value prefixed with `auth_prefix`) and headers of its own.
struct Dialect {
  std::string provider_id;
  std::string base_url;
  std::string auth_header;
  std::string auth_prefix;
  httpclient::HTTPHeader headers;
};

/// Adds `text` to the answer's text or reasoning (by `kind`) and, on a
/// streamed call (`sink` not null), delivers it as one event unless empty.
global::Error Deliver(StepResult& r, const StreamSink* sink, StreamEvent::Kind kind, const std::string& text);

/// A tool as the request lists it: name, description and its input schema
/// under `schema_key`.
nlohmann::json ToolDeclaration(const Tool& t, const char* schema_key);

/// How the Anthropic and Gemini requests list the conversation.
struct TurnForm {
  const char* model_role;  // the role of the assistant's turns ("user" for the rest)
  const char* parts_key;   // the member that holds a turn's parts
  /// One part that is no system text and no empty text; null leaves it out.
  nlohmann::json (*part)(const Part& p);
};

/// The conversation in `form`: the texts of system messages join `system`,
/// every other part is written by `form.part`, and a message left without
/// parts is dropped.
nlohmann::json Turns(const std::vector<Message>& messages, std::string& system, const TurnForm& form);

/// A model whose dialect answers single calls; the loop over steps, tool
/// runs and usage sums live here.
class StepModel : public LanguageModel {
 public:
  StepModel(ModelOptions o, Dialect d);

  std::string ModelID() const override { return options_.model_id; }
  global::Result<GenerateResult> Generate(const context::Context& c, const CallOptions& o) const override;
  global::Result<GenerateResult> Stream(const context::Context& c, const CallOptions& o,
                                        const StreamSink& sink) const override;

 protected:
  /// One call with `messages` in place of the options' own; `sink` is null
  /// for a non-streamed call. A streamed step delivers text and reasoning
  /// events itself; tool calls are returned, not delivered.
  virtual global::Result<StepResult> Step(const context::Context& c, const CallOptions& o,
                                          const std::vector<Message>& messages, const StreamSink* sink) const = 0;

  using EventFunc = std::function<global::Error(const std::string& event, const std::string& data)>;

  /// POSTs `body` to `url` with the dialect's token and headers and parses
  /// the whole answer into `out`. A status other than 200 fails with
  /// "<provider>: HTTP <status>: <start of the body>".
  global::Error PostJSON(const context::Context& c, const std::string& url, const nlohmann::json& body,
                         nlohmann::json& out) const;
  /// As PostJSON, but feeds the answer to an event decoder calling
  /// `on_event`; an error from it ends the call with that error.
  global::Error PostStream(const context::Context& c, const std::string& url, const nlohmann::json& body,
                           const EventFunc& on_event) const;

  const ModelOptions& Options() const { return options_; }
  /// The options' base URL, or the dialect's, without trailing "/".
  const std::string& BaseURL() const { return base_; }

 private:
  global::Result<GenerateResult> Run(const context::Context& c, const CallOptions& o, const StreamSink* sink) const;
  global::Error Post(const context::Context& c, const std::string& url, const nlohmann::json& body, bool stream,
                     const EventFunc& on_event, nlohmann::json* out) const;

  Dialect dialect_;
  ratelimit::Client http_;
  ModelOptions options_;
  std::string base_;
};

/// Tool arguments as the object the Anthropic and Gemini requests want;
/// text that is no JSON object becomes an empty object rather than a
/// refused request.
nlohmann::json ArgumentsObject(const std::string& text);
/// Appends a system message's text to the system prompt (blank line apart).
void AppendSystem(std::string& system, const std::string& text);

/// A data URL split: media type and base64 data; false for other URLs.
bool SplitDataURL(const std::string& url, std::string& media_type, std::string& data);

/// `base` without trailing "/" characters.
std::string TrimSlashes(std::string base);
/// A JSON document from service bytes; discarded on malformed text.
nlohmann::json ParseServiceJSON(std::string_view text);

/// Readers of service documents that never throw: the member `key` of an
/// object (a null value when absent or `j` is no object), its text or "",
/// its integer or 0.
const nlohmann::json& Get(const nlohmann::json& j, const char* key);
std::string Str(const nlohmann::json& j, const char* key);
std::int64_t Int(const nlohmann::json& j, const char* key);

}  // namespace llm::internal
