#pragma once
// The three chat dialects the AI services speak, each as a language model:
// OpenAI Chat Completions (also the OpenAI-compatible services), Anthropic
// Messages and Google Gemini. Every request goes through a rate-limited
// client of the outbound facade; streams are read from its body sink as
// server-sent events.
//
//   auto m = llm::NewAnthropic({.model_id = "claude-sonnet-4", .token = key,
//                               .http = ratelimit::HTTPClient("ai/anthropic")});

#include <functional>
#include <optional>
#include <string>

#include "context/context.hpp"
#include "global/error.hpp"
#include "httpclient/client.hpp"
#include "llm/llm.hpp"
#include "ratelimit/transport.hpp"

namespace llm {

/// Gives the bearer token of each request (for services whose tokens are
/// exchanged and expire); its error fails the request.
using TokenSource = std::function<global::Result<std::string>(const context::Context&)>;

/// The longest line of a server-sent event stream; a longer one ends the
/// stream with an error.
inline constexpr std::size_t kMaxSSELine = std::size_t{1} << 20;

struct ModelOptions {
  std::string model_id;
  /// A static token; ignored when `token_source` is set. Sent only in a
  /// header (Authorization, x-api-key or x-goog-api-key).
  std::string token;
  TokenSource token_source;
  /// The service's API root; empty: the dialect's public default. For the
  /// OpenAI dialect it includes the version path ("https://host/v1").
  std::string base_url;
  /// Names the service in errors ("openai: HTTP 401: ...").
  std::string provider_id;
  /// Sent with every request, after the dialect's own headers.
  httpclient::HTTPHeader headers;
  /// The client requests go through; none: ratelimit::HTTPClient("ai/" +
  /// provider_id).
  std::optional<ratelimit::Client> http;
};

/// OpenAI Chat Completions: POST <base>/chat/completions. The call's
/// provider options become top-level request fields.
ModelPtr NewOpenAIChat(ModelOptions o);

/// Anthropic Messages: POST <base>/v1/messages. Provider option "thinking"
/// ({"type": "enabled", "budgetTokens": n}) asks for extended thinking;
/// max_tokens is raised above the budget when needed.
ModelPtr NewAnthropic(ModelOptions o);

/// Gemini: POST <base>/v1beta/models/<id>:generateContent and
/// :streamGenerateContent?alt=sse. Provider option
/// {"google": {"thinkingConfig": {...}}} becomes generationConfig.thinkingConfig.
ModelPtr NewGemini(ModelOptions o);

/// The public API roots the dialects default to.
inline constexpr const char* kOpenAIBaseURL = "https://api.openai.com/v1";
inline constexpr const char* kAnthropicBaseURL = "https://api.anthropic.com";
inline constexpr const char* kGeminiBaseURL = "https://generativelanguage.googleapis.com";

}  // namespace llm
