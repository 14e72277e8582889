#pragma once
// What the bot's agent mode needs of the agents app: chat sessions it
// creates, turns it runs and waits for, the last reply of a session, and
// tool confirmations it shows as buttons and answers.
//
//   if (auto* bridge = telegram_bot::core::AgentsBridge()) {
//     bridge->RegisterSessionConfirmNotifier(id, show_buttons);
//     if (auto err = bridge->SendChatTurn(ctx, user, id, text, 0, "", {})) ...
//     auto reply = bridge->LastChatReplyText(ctx, user, id);
//     bridge->UnregisterSessionConfirmNotifier(id);
//   }
//
// Without a bridge (an edition without the agents app, or before its
// set-up ran) the bot answers kNoAgentsApp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentcore/confirm.hpp"
#include "context/context.hpp"
#include "global/error.hpp"

namespace telegram_bot::core {

inline constexpr std::string_view kNoAgentsApp = "The agents app is not available in this edition.";

/// Told of one confirmation question of a session's turn.
using SessionConfirmNotifier = std::function<void(const std::string& confirm_id, const std::string& title,
                                                  const std::vector<agentcore::ConfirmField>& fields)>;

class AgentsChatBridge {
 public:
  virtual ~AgentsChatBridge() = default;
  /// Whether the agents app's set-up ran (store open, run engine made).
  virtual bool Ready() const = 0;
  virtual global::Result<std::string> CreateChatSession(const context::Context& c, std::uint64_t user,
                                                        const std::string& scope, const std::string& title,
                                                        const std::string& model, std::uint64_t connection) = 0;
  /// Returns once the turn has ended (or `c` ended).
  virtual global::Error SendChatTurn(const context::Context& c, std::uint64_t user, const std::string& session,
                                     const std::string& text, std::uint64_t connection, const std::string& model,
                                     const std::vector<std::string>& enabled_tools) = 0;
  virtual global::Result<std::string> LastChatReplyText(const context::Context& c, std::uint64_t user,
                                                        const std::string& session) = 0;
  virtual bool ChatSessionAlive(const context::Context& c, std::uint64_t user, const std::string& session) = 0;
  virtual bool ResolveChatConfirm(std::uint64_t user, const std::string& confirm_id, bool allow) = 0;
  virtual void RegisterSessionConfirmNotifier(const std::string& session, SessionConfirmNotifier notifier) = 0;
  virtual void UnregisterSessionConfirmNotifier(const std::string& session) = 0;
  /// Stops the user's running turn of the session (a turn the bot stopped
  /// waiting for); false when none of the user's runs.
  virtual bool InterruptChatTurn(std::uint64_t user, const std::string& session) = 0;
};

/// Installs the bridge of this process (start-up, once the edition
/// registered the agents app); null removes it.
void SetAgentsBridge(std::shared_ptr<AgentsChatBridge> bridge);
/// The installed bridge once its app is set up; null otherwise.
AgentsChatBridge* AgentsBridge();

}  // namespace telegram_bot::core
