#pragma once
// The LLM client: one language-model interface over the chat APIs of the AI
// services, with one-shot generation, streaming, tools and a tool loop.
//
//   auto model = llm::NewOpenAIChat({.model_id = "gpt-4o", .token = key});
//   auto r = model->Generate(c, {.messages = {llm::Message::Text(llm::Role::kUser, "hi")}});
//   if (!r.ok()) ... r.error() ...
//
// A streamed call pushes events to a sink on the calling thread as the
// bytes arrive; the sink's error stops the transfer. A call with tools and
// `max_steps` above 1 runs the tools itself and feeds their results back
// until the model stops asking or the step limit is reached.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/context.hpp"
#include "global/error.hpp"

namespace llm {

enum class Role { kSystem, kUser, kAssistant, kTool };

/// One call of a tool the model asked for; `arguments` is JSON text as the
/// service sent it.
struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

/// The outcome of one tool call, fed back to the model.
struct ToolResult {
  std::string call_id;
  std::string name;
  std::string output;
  bool is_error = false;
};

/// One piece of a message.
struct Part {
  enum class Kind { kText, kReasoning, kToolCall, kToolResult, kImage };
  Kind kind = Kind::kText;
  /// The text; for an image its URL (a data URL or an address).
  std::string text;
  ToolCall call;
  ToolResult result;
};

struct Message {
  Role role = Role::kUser;
  std::vector<Part> parts;

  /// A message of one text part.
  static Message Text(Role role, std::string text);
};

/// Tokens of one call, all steps summed.
struct Usage {
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  /// Parts of the above where the service reports them.
  std::int64_t reasoning_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::int64_t cache_write_tokens = 0;
  std::int64_t Total() const { return input_tokens + output_tokens; }
  void Add(const Usage& u) {
    input_tokens += u.input_tokens;
    output_tokens += u.output_tokens;
    reasoning_tokens += u.reasoning_tokens;
    cache_read_tokens += u.cache_read_tokens;
    cache_write_tokens += u.cache_write_tokens;
  }
};

/// Runs one call of a tool: the arguments as JSON text in, the output text
/// (or an error, fed back to the model as an error result) out.
using ToolFunc = std::function<global::Result<std::string>(const context::Context&, const std::string& arguments)>;

struct Tool {
  std::string name;
  std::string description;
  /// The JSON schema of the arguments (an object schema).
  nlohmann::json input_schema = nlohmann::json::object();
  ToolFunc execute;
};

/// The parameters of one call.
struct CallOptions {
  std::string system;
  std::vector<Message> messages;
  std::optional<double> temperature;
  std::optional<int> max_output_tokens;
  std::vector<Tool> tools;
  /// Model calls at most, tool results fed back in between; 1 runs no tools.
  int max_steps = 1;
  /// Service-specific fields of this call (a JSON object); each model says
  /// how it maps them onto its request.
  nlohmann::json provider_options = nlohmann::json::object();
};

struct GenerateResult {
  std::string text;
  std::string reasoning;
  /// The tool calls of the last step.
  std::vector<ToolCall> tool_calls;
  /// The model the service says answered.
  std::string model_id;
  std::string finish_reason;
  Usage usage;
  int steps = 0;
};

/// One event of a streamed call.
struct StreamEvent {
  enum class Kind {
    kText,        // `text`: a piece of answer text
    kReasoning,   // `text`: a piece of the service's own reasoning
    kToolCall,    // `call`: a complete tool call
    kToolResult,  // `result`: a tool's answer, after the client ran it
    kStepFinish,  // `usage` of the step, `finish_reason`
    kFinish,      // `usage` of the whole call, `finish_reason`; the last event
  };
  Kind kind = Kind::kText;
  std::string text;
  ToolCall call;
  ToolResult result;
  Usage usage;
  std::string finish_reason;
};

/// Receives the events of a stream in order; an error stops the stream and
/// is returned by `Stream`.
using StreamSink = std::function<global::Error(const StreamEvent&)>;

/// A language model of one service. Implementations are immutable after
/// construction and safe to call from several threads at once.
class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  /// The model ID the model was built for.
  virtual std::string ModelID() const = 0;
  /// One non-streamed generation (with the tool loop when asked).
  virtual global::Result<GenerateResult> Generate(const context::Context& c, const CallOptions& o) const = 0;
  /// A streamed generation; events go to `sink` on this thread. Returns the
  /// result of the whole call once the stream has ended; a failure after
  /// some events were delivered is returned as the error.
  virtual global::Result<GenerateResult> Stream(const context::Context& c, const CallOptions& o,
                                                const StreamSink& sink) const = 0;
};

using ModelPtr = std::shared_ptr<const LanguageModel>;

}  // namespace llm
