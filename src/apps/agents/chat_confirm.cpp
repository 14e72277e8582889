#include "apps/agents/chat_confirm.hpp"

#include <memory>

namespace agents {

void ChatConfirmNotifiers::Register(const std::string& session, ChatSessionConfirmNotifier notifier) {
  if (!notifier) return;
  auto held = std::make_shared<const ChatSessionConfirmNotifier>(std::move(notifier));
  std::lock_guard lock(mu_);
  by_session_[session] = std::move(held);
}

void ChatConfirmNotifiers::Unregister(const std::string& session) {
  std::lock_guard lock(mu_);
  by_session_.erase(session);
}

void ChatConfirmNotifiers::Notify(const std::string& session, const std::string& confirm_id, const std::string& title,
                                  const std::vector<agentcore::ConfirmField>& fields) const {
  std::shared_ptr<const ChatSessionConfirmNotifier> n;
  {
    std::lock_guard lock(mu_);
    auto it = by_session_.find(session);
    if (it == by_session_.end()) return;
    n = it->second;
  }
  (*n)(confirm_id, title, fields);
}

std::size_t ChatConfirmNotifiers::Size() const {
  std::lock_guard lock(mu_);
  return by_session_.size();
}

global::Installed<ChatConfirmNotifiers> InstallChatConfirmNotifiers() { return global::Install<ChatConfirmNotifiers>(); }

void RegisterChatConfirmNotifier(const std::string& session, ChatSessionConfirmNotifier notifier) {
  global::SlotOf<ChatConfirmNotifiers>().Get().Register(session, std::move(notifier));
}

void UnregisterChatConfirmNotifier(const std::string& session) {
  global::SlotOf<ChatConfirmNotifiers>().Get().Unregister(session);
}

void NotifyChatConfirm(const std::string& session, const std::string& confirm_id, const std::string& title,
                       const std::vector<agentcore::ConfirmField>& fields) {
  global::SlotOf<ChatConfirmNotifiers>().Get().Notify(session, confirm_id, title, fields);
}

}  // namespace agents
