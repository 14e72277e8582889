#pragma once
// The agents app as the Telegram bot's chat bridge: one chat session per
// paired chat, one turn per message, waited for.
//
//   telegram_bot::core::SetAgentsBridge(agents::ChatBridgeOf(agents_app));

#include <functional>
#include <memory>

#include "apps/telegram_bot/core/agents_bridge.hpp"

namespace agents {

class AgentsApp;
class Runner;
class Store;

class ChatBridge : public telegram_bot::core::AgentsChatBridge {
 public:
  /// Over the store and run engine the two functions give at each call
  /// (null until the app's set-up made them).
  ChatBridge(std::function<Store*()> store, std::function<Runner*()> runner)
      : store_(std::move(store)), runner_(std::move(runner)) {}
  bool Ready() const override;
  global::Result<std::string> CreateChatSession(const context::Context& c, std::uint64_t user, const std::string& scope,
                                                const std::string& title, const std::string& model,
                                                std::uint64_t connection) override;
  global::Error SendChatTurn(const context::Context& c, std::uint64_t user, const std::string& session,
                             const std::string& text, std::uint64_t connection, const std::string& model,
                             const std::vector<std::string>& enabled_tools) override;
  global::Result<std::string> LastChatReplyText(const context::Context& c, std::uint64_t user,
                                                const std::string& session) override;
  bool ChatSessionAlive(const context::Context& c, std::uint64_t user, const std::string& session) override;
  bool ResolveChatConfirm(std::uint64_t user, const std::string& confirm_id, bool allow) override;
  void RegisterSessionConfirmNotifier(const std::string& session,
                                      telegram_bot::core::SessionConfirmNotifier notifier) override;
  void UnregisterSessionConfirmNotifier(const std::string& session) override;
  bool InterruptChatTurn(std::uint64_t user, const std::string& session) override;

 private:
  std::function<Store*()> store_;
  std::function<Runner*()> runner_;
};

/// The bridge over the agents app (kept alive by the bridge).
std::shared_ptr<ChatBridge> ChatBridgeOf(std::shared_ptr<AgentsApp> app);

}  // namespace agents
