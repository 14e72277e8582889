#include "apps/chat/notifications.hpp"

#include "apps/chat/chat.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/mentions.hpp"
#include "apps/chat/message_kinds.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/settings.hpp"
#include "global/format.hpp"
#include "notifications/message/message_builder.hpp"
#include "notifications/registry.hpp"
#include "ws/ws.hpp"

namespace chat {
namespace {

using internal::Log;

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool Level(const json::Value& levels, const std::string& key, std::string& out) {
  if (!levels.is_object()) return false;
  auto it = levels.find(key);
  if (it == levels.end() || !it->is_string()) return false;
  const std::string v = it->get<std::string>();
  if (v != "all" && v != "mentions" && v != "none") return false;
  out = v;
  return true;
}

}  // namespace

std::string NotificationText(std::string_view body) {
  auto v = json::Parse(body);
  if (!v.ok() || !v->is_object()) return "";
  for (const char* key : {"text", "question", "code", "fileName", "title", "note"}) {
    auto it = v->find(key);
    if (it != v->end() && it->is_string() && !Trim(it->get<std::string>()).empty()) return it->get<std::string>();
  }
  return "";
}

std::string ShortenedText(std::string_view text) {
  std::size_t points = 0, cut = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (points == kNotificationPreviewMax - 1) cut = i;
    ++points;
  }
  if (points <= kNotificationPreviewMax) return std::string(text);
  return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

bool IsMentioned(MentionPatterns& patterns, std::string_view text, std::string_view handle) {
  std::string_view h = Trim(handle);
  if (!h.empty() && h.front() == '@') h.remove_prefix(1);
  return !h.empty() && patterns.Names(text, std::string(h));
}

std::string NotificationLevel(const json::Value& levels, const std::string& server, const std::string& channel) {
  std::string level;
  if (Level(levels, server + "|" + channel, level) || Level(levels, server + "|", level)) return level;
  return "all";
}

std::string MemberDisplayName(const db::DB& h, const std::string& server, const std::string& pubkey) {
  if (auto p = h.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, pubkey}); p.ok() &&
      !p->DisplayName.empty()) {
    return p->DisplayName;
  }
  auto m = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pubkey});
  return m.ok() ? m->Handle : "";
}

std::optional<NotificationPlan> PlanNotification(const db::DB& h, MentionPatterns& patterns,
                                                 const NotificationPrefs& prefs, const std::string& reader_pubkey,
                                                 const std::string& reader_handle, const std::string& server,
                                                 const std::string& channel, const std::string& sender,
                                                 const SignedPayload& p) {
  const KindSpec* spec = LookupKind(p.Kind);
  if (!spec || !spec->notifyable) return std::nullopt;
  const std::string preview = NotificationText(p.Body.text);
  if (Trim(preview).empty() || reader_pubkey.empty()) return std::nullopt;
  if (!sender.empty() && sender == reader_pubkey) return std::nullopt;
  const std::string level = NotificationLevel(prefs.levels, server, channel);
  if (level == "none") return std::nullopt;
  if (level == "mentions" && !IsMentioned(patterns, preview, reader_handle) &&
      !EveryoneMentionApplies(h, server, channel, sender, preview)) {
    return std::nullopt;
  }
  auto ch = h.First<ChatChannel>("id = ? AND server_id = ?", {channel, server});
  const std::string label = "#" + (ch.ok() ? ch->Name : std::string("channel"));
  std::string name = MemberDisplayName(h, server, sender);
  if (name.empty()) name = "Someone";
  const std::string shortened = ShortenedText(preview);
  NotificationPlan plan;
  plan.desktop = prefs.desktop;
  auto srv = h.First<ChatServer>("id = ?", {server});
  const std::string server_name = srv.ok() ? srv->Name : "";
  plan.desktop_title = global::Sprintf("%s \xE2\x80\x94 %s", name, server_name.empty() ? label : server_name + " " + label);
  plan.desktop_message = shortened;
  const json::Value& svc = prefs.service;
  if (svc.is_object() && svc.contains("id") && svc["id"].is_number_unsigned() && svc["id"].get<std::uint64_t>() != 0) {
    plan.service_id = svc["id"].get<std::uint64_t>();
    const json::Value cfg = svc.contains("config") && svc["config"].is_object() ? svc["config"] : json::Value::object();
    const std::string title = cfg.value("title", "");
    auto built = notifications::NewMessage()
                     .SetTitle(title.empty() ? label : title)
                     .SetMessage(name + ": " + shortened)
                     .SetRcpt(cfg.value("rcpt", ""))
                     .SetContext({{"channel", label}, {"sender", name}, {"message", shortened}})
                     .Build();
    plan.service_title = built.title;
    plan.service_message = built.message;
    plan.service_rcpt = built.rcpt;
  }
  return plan;
}

void ChatApp::MaybeNotifyUserOfMessage(std::uint64_t uid, const std::string& server, const std::string& channel,
                                       const std::string& sender, const SignedPayload& p) {
  if (uid == 0) return;
  auto identity = store_.First<ChatIdentity>("user_id = ?", {uid});
  if (!identity.ok()) return;
  NotificationPrefs prefs;
  if (const conf::Config* cfg = cfg_.load()) {
    prefs.desktop = cfg->Get(uid, kDesktopNotifications);
    prefs.levels = cfg->Get(uid, kNotificationLevels);
    if (const std::string raw = std::string(cfg->Get(uid, kNotificationService)); !raw.empty()) {
      if (auto v = json::Parse(raw); v.ok()) prefs.service = std::move(*v);
    }
  }
  auto plan = PlanNotification(store_, mentions_, prefs, identity->PublicKey, identity->Handle, server, channel,
                               sender, p);
  if (!plan) return;
  if (plan->desktop) {
    (void)ws::UserMsg{.UserIDs = {uid},
                      .Event = "show-desktop-notification",
                      .Data = json::Value{{"title", plan->desktop_title}, {"message", plan->desktop_message}}}
        .Send();
  }
  if (plan->service_id == 0) return;
  auto svc = notifications::DefaultRegistry().GetForUser(uid, plan->service_id);
  if (!svc.ok()) {
    Log().Errorf("Chat notification: failed to load service %d: %v", plan->service_id, svc.error());
    return;
  }
  if (auto err = (*svc)->Send(plan->service_title, plan->service_message, plan->service_rcpt)) {
    Log().Errorf("Chat notification: send failed via service %d: %v", plan->service_id, err);
  }
}

}  // namespace chat
