#pragma once
// Who hears of a chat session's tool confirmations the moment they are
// asked: one notifier per session ID, process-wide (the Telegram bot's
// bridge registers one before a turn and removes it afterwards).
//
//   agents::RegisterChatConfirmNotifier(session, [](const std::string& id, const std::string& title,
//                                                    const std::vector<agentcore::ConfirmField>& fields) {...});
//   agents::NotifyChatConfirm(session, confirm_id, title, fields);   // from the confirming tool
//   agents::UnregisterChatConfirmNotifier(session);

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agentcore/confirm.hpp"
#include "global/slot.hpp"

namespace agents {

/// Told of one question: its confirmation ID, title and fields.
using ChatSessionConfirmNotifier = std::function<void(const std::string& confirm_id, const std::string& title,
                                                      const std::vector<agentcore::ConfirmField>& fields)>;

/// The notifiers by session ID. Thread-safe; a notifier runs outside the
/// lock, so it may register or remove notifiers itself.
class ChatConfirmNotifiers {
 public:
  /// Replaces an earlier notifier of the session; an empty one changes nothing.
  void Register(const std::string& session, ChatSessionConfirmNotifier notifier);
  void Unregister(const std::string& session);
  /// Calls the session's notifier on the caller's thread, if there is one.
  void Notify(const std::string& session, const std::string& confirm_id, const std::string& title,
              const std::vector<agentcore::ConfirmField>& fields) const;
  std::size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const ChatSessionConfirmNotifier>> by_session_;
};

/// The process's registry (installed by services::Services).
global::Installed<ChatConfirmNotifiers> InstallChatConfirmNotifiers();

/// The same operations on the installed registry.
void RegisterChatConfirmNotifier(const std::string& session, ChatSessionConfirmNotifier notifier);
void UnregisterChatConfirmNotifier(const std::string& session);
void NotifyChatConfirm(const std::string& session, const std::string& confirm_id, const std::string& title,
                       const std::vector<agentcore::ConfirmField>& fields);

}  // namespace agents
