#include "apps/telegram_bot/builtinmeta/builtinmeta.hpp"

namespace telegram_bot::builtinmeta {

const std::vector<Spec>& Specs() {
  // Compiled-in data, the same for every server in the process.
  static const std::vector<Spec> specs = {
      {"start", "Start", "Show available commands", false, false},
      {"help", "Help", "Show available commands", true, false},
      {"chatid", "Chat ID", "Show this chat id", false, false},
      {"whoami", "Who Am I", "Show this chat's binding info", false, false},
      {"whois", "Who Is", "Show the id of the mentioned user", false, false},
      {"pair", "Pair", "Link a new Telegram chat", false, false},
      {"unlink", "Unlink", "Remove this chat's link", false, false},
      {"acl", "ACL", "View current access control policy", false, false},
      {"newchat", "New Chat", "Start an AI chat", false, false},
      {"endchat", "End Chat", "End the active AI chat", false, false},
  };
  return specs;
}

const Spec* Find(std::string_view id) {
  for (const auto& s : Specs()) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

}  // namespace telegram_bot::builtinmeta
