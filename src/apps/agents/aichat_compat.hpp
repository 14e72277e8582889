#pragma once
// The web client's AI-chat conversation routes, served from chat-kind
// sessions: every conversation is a chat session, a send is a run of the
// run engine, the messages are projected from the session's event log.
// They hang on the AI-chat layer's compatibility group (/api/aichat), so
// they pass the sign-in, CSRF and access checks of /api only.
//
//   auto routes = std::make_shared<agents::ChatRoutes>(store, runner, &changes);
//   if (auto err = agents::ChatRoutes::Mount(*aichat::CompatSurface(), routes)) ...

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/agents/changes.hpp"
#include "apps/agents/internal/stamped_cache.hpp"
#include "apps/agents/runner.hpp"
#include "apps/agents/store.hpp"
#include "web/app.hpp"
#include "web/ctx.hpp"

namespace agents {

class AgentsApp;
struct SetupGroups;

/// Title of a conversation made without one; a title that begins with it
/// is replaced by the first message sent.
inline constexpr std::string_view kNewConversationTitle = "New Conversation";
/// Longest title taken from a message (then "…").
inline constexpr std::size_t kChatTitleMax = 60;
/// Most conversations one list answers.
inline constexpr int kChatListMax = 200;
/// The bytes of message-list replies kept, in all and per user, and the
/// largest reply kept.
inline constexpr std::size_t kChatRenderingsBytes = 64 << 20;
inline constexpr std::size_t kChatRenderingsBytesPerUser = 8 << 20;
inline constexpr std::size_t kChatRenderingBytesMax = 4 << 20;

/// The conversation form of a chat row.
json::Value CompatConversationFromRow(const AgentSession& row);

/// The user's live chat session `id`; record-not-found for anything else
/// (another user's, a task, a deleted one).
global::Result<AgentSession> LoadChatRow(const context::Context& c, const Store& store, std::uint64_t user,
                                         const std::string& id);

/// "## User Context" and the value as compact JSON in a fenced block;
/// empty for null.
std::string ChatContextBlock(const json::Value& context);

/// The title a chat gets from its first message: `title` itself unless it
/// begins with kNewConversationTitle, else `text` cut as a title.
std::optional<std::string> TitleFromMessage(const std::string& title, const std::string& text);

class ChatRoutes {
 public:
  /// Who the request acts for; the signed-in user when empty (tests give their own).
  using UserFn = std::function<std::uint64_t(web::Ctx&)>;
  ChatRoutes(Store& store, Runner& runner, ChangeRecorder* changes, UserFn user = {})
      : store_(store),
        runner_(runner),
        changes_(changes),
        user_(std::move(user)),
        renderings_({.total = kChatRenderingsBytes,
                     .per_user = kChatRenderingsBytesPerUser,
                     .entry = kChatRenderingBytesMax}) {}
  static global::Error Mount(web::RouteGroup& group, const std::shared_ptr<ChatRoutes>& self);

  void List(web::Ctx& c);
  void Create(web::Ctx& c);
  void Rename(web::Ctx& c);
  void Delete(web::Ctx& c);
  void ToggleFavorite(web::Ctx& c);
  void SetProvider(web::Ctx& c);
  void SetSystemInstruction(web::Ctx& c);
  void SaveDraft(web::Ctx& c);
  void Messages(web::Ctx& c);
  void Clear(web::Ctx& c);
  void Send(web::Ctx& c);
  void Confirm(web::Ctx& c);

 private:
  // The conversation of the path for the signed-in user; answered 1018 and
  // none when it is not theirs.
  std::optional<AgentSession> Conversation(web::Ctx& c, std::uint64_t user);
  std::uint64_t User(web::Ctx& c) const;

  Store& store_;
  Runner& runner_;
  ChangeRecorder* changes_;
  UserFn user_;
  // The message lists' replies as last sent, kept while the store saw no
  // commit: a list changes only with the log, and with the gate for its
  // undecided cards (a list with one is never kept).
  internal::StampedCache<std::string> renderings_;
};

/// The set-up step that installs the chat sessions' tool set and prompt
/// into the run engine.
global::Error SetupChatOverrides(AgentsApp& app, const SetupGroups& groups);

/// The set-up step: the routes on the compatibility group (or a warning
/// when the AI-chat layer did not mount it), then the legacy migration.
global::Error SetupAichatCompat(AgentsApp& app, const SetupGroups& groups);

}  // namespace agents
