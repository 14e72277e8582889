#pragma once
// What makes a chat-kind session an AI-chat conversation when the run
// engine runs its turn: the AI-chat tools of the session's scope instead of
// the agents' tool kit, the AI-chat system prompt instead of the agents'
// one, and tool confirmations asked at the run engine's gate with question
// and answer written to the session's log.
//
//   agents::InstallChatOverrides(store, runner);   // at set-up, once the runner exists
//
// Sessions of any other kind keep the run engine's own tools and prompt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/confirm.hpp"
#include "agentcore/tools.hpp"
#include "aichat/confirm.hpp"
#include "aichat/resolve.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/store.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace agents {

/// The fields value by value; none for an empty list.
std::vector<agentcore::ConfirmField> ToAgentcoreFields(const std::vector<aichat::ConfirmField>& fields);

/// One resolved AI-chat tool as an agent tool. Never safe to run
/// concurrently; a failure is a result flagged as an error, never an error.
class ChatSessionTool : public agentcore::Tool {
 public:
  explicit ChatSessionTool(aichat::ClientTool tool) : tool_(std::move(tool)) {}
  std::string Name() const override { return tool_.Name; }
  std::string Description() const override { return tool_.Description; }
  std::string InputSchema() const override { return tool_.InputSchema; }
  bool IsConcurrencySafe() const override { return false; }
  global::Result<agentcore::ToolResult> Execute(const context::Context& c,
                                                const agentcore::ToolRequest& req) const override;

 private:
  aichat::ClientTool tool_;
};

/// The tool set of a chat session's turn: the AI-chat tools of its scope
/// (narrowed by the user's enabled list of that scope when there is one),
/// an empty list when none resolves; nothing for a session that is not a
/// chat of `s.UserID` (the run engine's own set then applies).
std::optional<std::vector<agentcore::ToolPtr>> ChatToolSet(Store& store, Runner& runner, const context::Context& c,
                                                           const Session& s);

/// The system prompt of a chat session's turn: the AI-chat layer's prompt
/// of the scope, the scope's own prompt of the user, the session's system
/// instruction, non-empty ones joined by a blank line; empty for any other
/// session.
std::string ChatSystemPrompt(Store& store, const context::Context& c, const Session& s);

/// Asks the session's user at the run engine's gate: tells the session's
/// notifier, writes "approval/asked", waits, writes "approval/decided"
/// (whatever ended the wait). True exactly for "allowedOnce"; the gate's
/// error (the turn ended) is returned as it is.
global::Result<bool> ChatConfirm(Runner& runner, const context::Context& c, std::uint64_t user,
                                 std::string_view session, std::string_view title,
                                 const std::vector<aichat::ConfirmField>& fields);

/// Installs ChatToolSet and ChatSystemPrompt as the runner's overrides.
void InstallChatOverrides(Store& store, Runner& runner);

/// `text` when it fits `max` bytes, else its longest prefix of whole UTF-8
/// characters within `max` bytes followed by "…".
std::string CutWithEllipsis(std::string_view text, std::size_t max);

}  // namespace agents
