#include "apps/telegram_bot/builtins/builtins.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "apps/telegram_bot/builtinmeta/builtinmeta.hpp"
#include "global/format.hpp"

namespace telegram_bot::builtins {

namespace {

using core::ModeRequest;
using core::ModeResponse;
using core::Trim;

const std::vector<std::string>& PairedOnly() {
  static const std::vector<std::string> ids = {"chatid", "whoami", "whois", "unlink", "acl", "newchat", "endchat"};
  return ids;
}

bool In(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

ModeResponse Text(std::string s, bool markdown = false) { return {.Reply = std::move(s), .Markdown = markdown}; }

bool SameFold(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

std::vector<std::string> BuiltIns::Commands() const {
  std::vector<std::string> out;
  for (const auto& s : builtinmeta::Specs()) out.push_back(s.ID);
  return out;
}

bool BuiltIns::IsBuiltIn(const std::string& id) const { return builtinmeta::Find(id) != nullptr; }

ModeResponse BuiltIns::Handle(const ModeRequest& r) {
  if (In(PairedOnly(), r.Command) && r.Bound.ID == 0) return Text("This chat is not paired.");
  const auto& c = r.Command;
  if (c == "help" || c == "start") return Help(r);
  if (c == "chatid") return Text(global::Sprintf("Chat ID: `%d`", r.Bound.ChatID), true);
  if (c == "whoami") {
    return Text(global::Sprintf("Bound to Terminal user %d as `%s` (role: %s).\nChat: %s (%d)", r.Bound.TerminalUserID,
                                r.Bound.Label, r.Bound.Role, r.Bound.ChatTitle, r.Bound.ChatID),
                true);
  }
  if (c == "whois") return WhoIs(r);
  if (c == "pair") return Pair(r);
  if (c == "unlink") return Unlink(r);
  if (c == "acl") return Acl(r);
  if (c == "newchat" || c == "endchat") {
    if (c == "newchat" && hooks_->NewChatResponse) return hooks_->NewChatResponse(r.Bound, r.TerminalUserID);
    if (c == "endchat" && hooks_->EndChatResponse) return hooks_->EndChatResponse(r.Bound);
    return Text("AI chat is not available here.");
  }
  return Text("Unknown built-in command.");
}

ModeResponse BuiltIns::Help(const ModeRequest& r) const {
  std::vector<std::string> allowed;
  if (r.Bound.ID != 0) allowed = store_().ResolvePolicy(r.Bound.ID, r.SenderTelegramUserID).commands;
  std::string text = "*Built-in commands*";
  for (const auto& s : builtinmeta::Specs()) {
    if (s.ID == "start" || s.Hidden) continue;
    if (In(PairedOnly(), s.ID) && !In(allowed, s.ID)) continue;
    text += global::Sprintf("\n/%s — %s", s.ID, s.Description);
  }
  return Text(text, true);
}

ModeResponse BuiltIns::WhoIs(const ModeRequest& r) const {
  for (const auto& m : r.Mentions) {
    if (m.UserID == 0) continue;
    const std::string who = m.Username.empty() ? m.Name : "@" + m.Username;
    return Text(global::Sprintf("%s — Telegram ID: %d", who, m.UserID));
  }
  std::string name = r.Args;
  if (name.starts_with("@")) name.erase(0, 1);
  name = Trim(name);
  if (name.empty()) return Text("Usage: /whois @username or tap a member's name after /whois");
  const core::Store store = store_();
  std::int64_t id = 0;
  const char* first = name.data();
  const char* last = name.data() + name.size();
  if (*first == '+') ++first;
  if (auto [p, ec] = std::from_chars(first, last, id); ec == std::errc() && p == last && first != last) {
    auto row = store.Handle().First<UserPolicy>("binding_id = ? AND telegram_user_id = ?", {r.Bound.ID, id});
    if (row.ok()) return Text(global::Sprintf("%s — Telegram ID: %d", row->DisplayName, id));
    return Text(global::Sprintf("Telegram ID: %d", id));
  }
  if (SameFold(name, r.Bound.TelegramUsername)) {
    return Text(global::Sprintf("@%s — Telegram ID: %d (owner)", name, r.Bound.TelegramUserID));
  }
  auto row = store.Handle().First<UserPolicy>("binding_id = ? AND display_name = ?", {r.Bound.ID, name});
  if (row.ok()) return Text(global::Sprintf("@%s — Telegram ID: %d", name, row->TelegramUserID));
  return Text(global::Sprintf(
      "@%s not found. Try tapping their name after /whois — this works even before they message the bot.", name));
}

ModeResponse BuiltIns::Pair(const ModeRequest& r) const {
  const std::string code = Trim(r.Args);
  if (code.empty()) return Text("Usage: /pair <code>");
  auto b = store_().RedeemPairCode({.user_id = r.TerminalUserID,
                                    .code = code,
                                    .chat_id = r.Bound.ChatID,
                                    .chat_type = r.Bound.ChatType,
                                    .chat_title = r.Bound.ChatTitle,
                                    .telegram_user_id = r.Bound.TelegramUserID,
                                    .telegram_username = r.Bound.TelegramUsername,
                                    .telegram_name = r.Bound.TelegramName});
  if (!b.ok()) return Text("Pairing failed: " + b.error().Text());
  return Text(global::Sprintf("Paired. Role: %s. Chat ID: %d.", b->Role, b->ChatID));
}

ModeResponse BuiltIns::Unlink(const ModeRequest& r) const {
  if (Trim(r.Args) != "confirm") return Text("Send `/unlink confirm` to remove this chat's binding.", true);
  const core::Store store = store_();
  auto del = store.Handle().DeleteWhere<Binding>("id = ?", {r.Bound.ID});
  if (!del.ok()) return Text("Unlink failed: " + del.error().Text());
  store.DeleteBindingDependents(r.Bound.ID);
  return Text("Unlinked.");
}

ModeResponse BuiltIns::Acl(const ModeRequest& r) const {
  const auto p = store_().ResolvePolicy(r.Bound.ID, r.SenderTelegramUserID);
  std::string text = "Allowed commands: ";
  if (p.commands.empty()) {
    text += "none";
  } else {
    for (std::size_t i = 0; i < p.commands.size(); ++i) text += (i ? ", " : "") + p.commands[i];
  }
  text += "\nAgent AI: ";
  text += p.agent_tools.empty() ? std::string("disabled") : global::Sprintf("enabled (%d tools)", p.agent_tools.size());
  return Text(text);
}

}  // namespace telegram_bot::builtins
