#pragma once
// The mode "agent": a paired chat talks with the AI assistant. Each plain
// text becomes one turn of the chat's AI chat session in the agents app
// (reached only through core::AgentsChatBridge); the bot shows "typing"
// while the turn runs and posts the assistant's last answer. /newchat picks
// an AI connection and a model with inline keyboards and /endchat ends the
// conversation.
//
//   modes::RegisterModes(core::Current(), {.store = store, .set_mode = set_mode, ...});
//   // the dispatcher now hands agent-mode chats to AgentMode::Handle and the
//   // built-ins' /newchat and /endchat to NewChatResponse / EndChatResponse

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "aichat/scopes.hpp"
#include "apps/telegram_bot/commands/commands.hpp"
#include "apps/telegram_bot/core/core.hpp"
#include "datasrc/core/connection.hpp"
#include "global/error.hpp"
#include "global/json.hpp"

namespace telegram_bot::modes {

/// How long one turn may run before the bot stops waiting, interrupts the
/// run and answers. A run that never ends would otherwise hold an update
/// task for good.
inline constexpr auto kTurnLimit = std::chrono::minutes(10);
/// Models per page of the model choice.
inline constexpr std::size_t kModelsPerPage = 5;
/// The AI scope every Telegram chat session uses and where the user's
/// connection and model choice is kept.
inline constexpr std::string_view kTelegramScope = "telegram";
inline constexpr std::string_view kTelegramScopeName = "Telegram Bot";
/// The tool that loads another scope's context; always passed to a turn.
inline constexpr std::string_view kLoadScopeContextTool = "load_scope_context";

inline constexpr std::string_view kAIDisabled = "AI features are disabled. Enable them in Terminal → Settings.";
inline constexpr std::string_view kAgentNotAllowed = "AI agent is not enabled for you in this chat.";
inline constexpr std::string_view kNoAIDatasource =
    "No AI datasource found. Add an AI connection in Terminal → Settings → AI.";
inline constexpr std::string_view kNoModel =
    "Configure an AI model: set a Telegram scope with a model in Terminal → Settings → AI.";
inline constexpr std::string_view kTurnPending = "A reply is still pending in this chat. Please wait for it.";

/// What the agent mode and the set-up flows reach outside the bot. Every
/// member left empty gets the program's own (settings store, data-source
/// connections and manager, the AI scope table, the installed bridge).
struct AgentDeps {
  /// The bot's store of the moment.
  std::function<core::Store()> store;
  /// Switches a binding's stored mode (the dispatcher's SetMode).
  std::function<void(const Binding&, const std::string& mode)> set_mode;
  /// The core setting "ai.enabled" of a user.
  std::function<bool(std::uint64_t user)> ai_enabled;
  /// The user's AI connections (category "ai"), in the store's order.
  std::function<global::Result<std::vector<datasrc::core::Connection>>(std::uint64_t user)> ai_connections;
  /// The model names of one of the user's connections ("getModels").
  std::function<global::Result<std::vector<std::string>>(std::uint64_t user, std::uint64_t connection)> models;
  /// The chat bridge; null when the agents app is not available.
  std::function<core::AgentsChatBridge*()> bridge;
  /// How long a turn may run.
  std::chrono::milliseconds turn_limit = kTurnLimit;
};

/// The non-empty "name" of each object in the "models" list of a
/// "getModels" answer, in order; anything else gives no names.
std::vector<std::string> ModelNamesOf(const json::Value& data);

class AgentMode final : public core::Mode {
 public:
  /// `state` gives the typing indicator, the confirmation prompt poster and
  /// who may answer each prompt; it must outlive the mode.
  AgentMode(AgentDeps deps, core::State& state);

  bool Available(const Binding&) const override { return true; }
  std::string Description() const override {
    return "Forward plain-text messages to the Terminal AI assistant. Slash commands still work as normal.";
  }
  /// One turn; blocks the calling (update) thread until the turn ends or
  /// the turn limit passes. At most one turn per chat runs at a time.
  core::ModeResponse Handle(const core::ModeRequest& r) override;
  std::string ID() const override { return "agent"; }
  std::string Label() const override { return "Agent Integration"; }
  global::Error OnEnter(const Binding&) override { return {}; }
  global::Error OnLeave(const Binding&) override { return {}; }

  /// /newchat: forgets the chat's session and shows the current AI choice
  /// or the connection choice.
  core::ModeResponse NewChatResponse(const Binding& b, std::uint64_t user);
  /// /endchat: forgets the chat's session and switches back to "app".
  core::ModeResponse EndChatResponse(const Binding& b);
  /// Removes the chat's session ID from its mode row (the session stays in
  /// the agents app). Failures are ignored.
  void ClearConversation(std::uint64_t binding_id) const;

  /// The number of turns running now.
  std::size_t RunningTurns() const;
  /// Where the mode finds the chat bridge.
  const std::function<core::AgentsChatBridge*()>& BridgeSource() const { return deps_.bridge; }

 private:
  struct Choice {
    std::uint64_t connection = 0;
    std::string label;
  };
  global::Result<std::pair<std::uint64_t, std::string>> ResolveConnectionAndModel(std::uint64_t user) const;
  std::optional<aichat::Scope> ReadTelegramScope(std::uint64_t user) const;
  /// The chat's live session, else a new one recorded in the binding's mode
  /// row; `state`: that row as the dispatcher read it (unset: read here).
  global::Result<std::string> ChatSession(const context::Context& c, const Binding& b, std::uint64_t user,
                                          const std::string& model, std::uint64_t connection,
                                          const std::optional<std::optional<ModeState>>& state) const;
  global::Result<std::vector<std::string>> FetchAllModels(std::uint64_t user, std::uint64_t connection) const;
  core::ModeResponse ConnectionSelection(std::uint64_t binding_id, std::uint64_t user) const;
  core::ModeResponse ModelSelection(std::uint64_t binding_id, std::uint64_t user, int page, const Choice& c) const;
  core::ModeResponse ModelPage(std::uint64_t binding_id, std::uint64_t user,
                               std::shared_ptr<const std::vector<std::string>> models, int page, const Choice& c) const;
  core::ModeResponse ModelChosen(std::uint64_t binding_id, std::uint64_t user, const Choice& c,
                                 const std::string& model) const;
  global::Error UpsertTelegramScope(std::uint64_t user, std::uint64_t connection, const std::string& model) const;
  core::ModeResponse Turn(const core::ModeRequest& r, core::AgentsChatBridge& bridge, std::vector<std::string> tools);

  AgentDeps deps_;
  core::State* state_;
  mutable std::mutex mu_;
  std::set<std::uint64_t> turns_;
};

struct ModesOptions {
  commands::Registry* registry = nullptr;
  /// Whether an app is switched on for a user (the app mode's commands).
  std::function<bool(const std::string& app_id, std::uint64_t user_id)> app_enabled;
  AgentDeps agent;
};

/// Registers the modes "app" and "agent" in `state` and fills its hooks for
/// /newchat, /endchat and the agents app's confirmations. Returns the agent
/// mode. Start-up, before any bot runs.
std::shared_ptr<AgentMode> RegisterModes(core::State& state, ModesOptions o);

}  // namespace telegram_bot::modes
