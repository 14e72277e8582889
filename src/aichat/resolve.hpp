#pragma once
// The tools of one assistant turn, in the language-model client's own form,
// and the turn's system prompt.
//
//   auto collector = std::make_shared<aichat::ToolUseCollector>();
//   auto tools = aichat::ResolveTools("ai", row.EnabledTools, {
//       .user_id = uid, .conversation_id = conv, .stream_id = sid, .collector = collector,
//       .allowed_urls = conf::Instance("app").GetStrings(uid, "ai.allowedUrls")});
//   std::string prompt = aichat::AssembleContext(c, "ai", uid);
//
// Every resolved tool is wrapped: each call runs with the turn's allowed URL
// list (and the session's confirmation binding), reports "running" and then
// "done" or "error", and records its input in the collector. Wrapped
// functions may run at the same time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aichat/confirm.hpp"
#include "aichat/events.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace aichat {

/// The language-model client's tool form. Every field the resolution does
/// not fill stays empty.
struct ClientTool {
  std::string Name;
  std::string Description;
  /// JSON Schema of the input object.
  std::string InputSchema;
  /// Runs one call with its context and raw JSON input.
  std::function<global::Result<std::string>(const context::Context& c, std::string_view input)> Function;
};

/// What a turn passes to its tools.
struct TurnOptions {
  std::uint64_t user_id = 0;
  /// 0 when the turn has no stored conversation.
  std::uint64_t conversation_id = 0;
  /// Stream of the browser push; may be empty.
  std::string stream_id;
  /// Required: the turn's collector, kept by the wrapped tools.
  std::shared_ptr<ToolUseCollector> collector;
  /// The turn's allowed URL patterns (the user's "ai.allowedUrls", a job's own).
  std::vector<std::string> allowed_urls;
};

/// What a chat session's turn passes to its tools.
struct SessionTurnOptions {
  std::uint64_t user_id = 0;
  std::string session_id;
  std::shared_ptr<ToolUseCollector> collector;
  std::vector<std::string> allowed_urls;
  /// The session's own confirmation, bound into every call's context.
  SessionConfirmFunc confirm;
};

/// The names of enabled (or wanted) tools: absent selects every tool; an
/// empty list selects only the always-on ones.
using ToolNames = std::optional<std::vector<std::string>>;

/// The tools of `scope` for a turn: enabled or always on, offered in the
/// scope, app enabled for the user, merged by name.
std::vector<ClientTool> ResolveTools(std::string_view scope, const ToolNames& enabled, const TurnOptions& turn);
/// The same for a chat session (conversation 0, no stream); each call
/// carries the session's confirmation binding.
std::vector<ClientTool> ResolveToolsForSession(std::string_view scope, const ToolNames& enabled,
                                               const SessionTurnOptions& turn);
/// The named tools (or every tool when absent) without a scope filter.
std::vector<ClientTool> ResolveToolsByName(const ToolNames& names, const TurnOptions& turn);

/// The system prompt of `scope` for the user: the base prompt, the scope's
/// static text and its dynamic text, each non-empty part after a blank line.
std::string AssembleContext(const context::Context& c, std::string_view scope, std::uint64_t user_id);

/// The fixed start of every system prompt.
extern const std::string_view kBasePrompt;

}  // namespace aichat
