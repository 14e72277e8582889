// The agents app's side of the Telegram bot's agent mode.

#include "apps/agents/chat_bridge.hpp"

#include "agentcore/events.hpp"
#include "apps/agents/agents.hpp"
#include "apps/agents/aichat_compat.hpp"
#include "apps/agents/chat_confirm.hpp"
#include "apps/agents/internal/text.hpp"
#include "global/json.hpp"

namespace agents {

namespace {

global::Error NotReady() { return global::Error::New("the agents app is not set up"); }

}  // namespace

std::shared_ptr<ChatBridge> ChatBridgeOf(std::shared_ptr<AgentsApp> app) {
  return std::make_shared<ChatBridge>([app] { return app->GetStore(); }, [app] { return app->GetRunner(); });
}

bool ChatBridge::Ready() const { return store_ && runner_ && store_() != nullptr && runner_() != nullptr; }

global::Result<std::string> ChatBridge::CreateChatSession(const context::Context& c, std::uint64_t user,
                                                          const std::string& scope, const std::string& title,
                                                          const std::string& model, std::uint64_t connection) {
  if (!Ready()) return NotReady();
  const std::string t = internal::Blank(title) ? std::string(kNewConversationTitle) : title;
  auto row = store_()->CreateChatSession(c, user, scope, t, model, "", connection, false, 0, 0);
  if (!row.ok()) return row.error();
  return row->ID;
}

global::Error ChatBridge::SendChatTurn(const context::Context& c, std::uint64_t user, const std::string& session,
                                       const std::string& text, std::uint64_t connection, const std::string& model,
                                       const std::vector<std::string>& enabled_tools) {
  if (!Ready()) return NotReady();
  Store& store = *store_();
  Runner& runner = *runner_();
  auto row = LoadChatRow(c, store, user, session);
  if (!row.ok()) return row.error();
  if (auto title = TitleFromMessage(row->Title, text)) (void)store.SessionTitle(c, user, session, *title);
  (void)store.SessionDraftWithImages(c, user, session, "", {});
  SendOptions o;
  o.ConnectionID = connection;
  o.Model = model;
  o.EnabledTools = enabled_tools;
  auto [delivered, err] = runner.SendMessageWithOptions(c, user, session, text, o);
  (void)delivered;
  if (err) return err;
  (void)runner.WaitForRunEnd(c, user, session);
  return {};
}

global::Result<std::string> ChatBridge::LastChatReplyText(const context::Context& c, std::uint64_t user,
                                                          const std::string& session) {
  if (!Ready()) return NotReady();
  Store& store = *store_();
  auto row = LoadChatRow(c, store, user, session);
  if (!row.ok()) return row.error();
  auto log = store.ReadBySession(c, session, 0, 0);
  if (!log.ok()) return log.error();
  for (auto it = log->rbegin(); it != log->rend(); ++it) {
    if (it->Type != agentcore::kAssistantMessage) continue;
    auto d = json::Parse(it->Data);
    if (!d.ok() || !d->is_object()) continue;
    auto text = d->find("text");
    if (text != d->end() && text->is_string()) return text->get<std::string>();
  }
  return std::string();
}

bool ChatBridge::ChatSessionAlive(const context::Context& c, std::uint64_t user, const std::string& session) {
  return Ready() && LoadChatRow(c, *store_(), user, session).ok();
}

bool ChatBridge::ResolveChatConfirm(std::uint64_t user, const std::string& confirm_id, bool allow) {
  if (!Ready()) return false;
  return runner_()->Gate().Resolve(confirm_id, user, allow ? agentcore::kAllowedOnce : agentcore::kRejected);
}

void ChatBridge::RegisterSessionConfirmNotifier(const std::string& session,
                                                telegram_bot::core::SessionConfirmNotifier notifier) {
  RegisterChatConfirmNotifier(session, std::move(notifier));
}

void ChatBridge::UnregisterSessionConfirmNotifier(const std::string& session) { UnregisterChatConfirmNotifier(session); }

bool ChatBridge::InterruptChatTurn(std::uint64_t user, const std::string& session) {
  return Ready() && runner_()->InterruptAsUser(context::Background(), user, session);
}

}  // namespace agents
