#include "apps/chat/server_settings.hpp"

#include <map>
#include <optional>

#include "apps/chat/chat.hpp"
#include "apps/chat/records.hpp"
#include "conf/validation.hpp"
#include "global/format.hpp"

namespace chat {
namespace {

// The post types a server can switch off or keep to some roles.
struct PostType {
  const char* kind;
  const char* label;
  const char* lower;
  const char* description;
};
constexpr PostType kPostTypes[] = {
    {"poll", "Polls", "polls", "Quick votes from the composer menu or the /poll command."},
    {"chart", "Chart posts", "chart posts", "Annotated chart snapshots posted from the composer."},
    {"whiteboard", "Whiteboard posts", "whiteboard posts", "Collaborative whiteboards posted from the composer."},
    {"trade-card", "Trade cards", "trade cards", "Inline position/trade cards."},
    {"code-block", "Code blocks", "code blocks", "Syntax-highlighted code posted via the /code command."},
    {"media", "Attachments", "attachments", "Images, video and file uploads."},
};

const PostType* FindPostType(std::string_view kind) {
  for (const PostType& p : kPostTypes) {
    if (kind == p.kind) return &p;
  }
  return nullptr;
}

conf::ValidationRule Rule(const char* rule, json::Value v, const char* msg) {
  return {.Rule = rule, .Value = std::move(v), .Message = msg};
}

conf::Setting Def(const char* key, const char* label, int order, const char* category, const char* type,
                  json::Value def, const char* description) {
  conf::Setting s = conf::Define(key, type, std::move(def));
  s.Label = label;
  s.Order = order;
  s.Category = category;
  s.Description = description;
  return s;
}

conf::Setting Unit(conf::Setting s, const char* unit) {
  s.Options = {{"unit", unit}};
  return s;
}

std::vector<conf::Setting> Build() {
  const std::vector<conf::ValidationRule> retention = {
      Rule("min", -1, "Use -1 to keep everything or a positive number of days."),
      Rule("max", 36500, "The retention cannot exceed 100 years.")};
  std::vector<conf::Setting> out;
  conf::Setting s = Unit(Def("maxMessageLength", "Max message length", 1, "Messages", conf::kTypeInt, 2000,
                             "The longest message text members can send or edit in this server."),
                         "characters");
  s.ValidationRules = {Rule("min", 1, "The limit must be at least 1 character."),
                       Rule("max", 100000, "The limit cannot exceed 100,000 characters.")};
  out.push_back(s);
  s = Unit(Def("maxSendsPerMinute", "Max sends per minute", 2, "Messages", conf::kTypeInt, 30,
               "Flood floor: the most send-class messages one member may send per minute. 0 disables the ceiling "
               "\xE2\x80\x94 a per-member slow mode (set in the member list) always applies on top."),
           "messages");
  s.ValidationRules = {Rule("min", 0, "The ceiling cannot be negative."),
                       Rule("max", 600, "The ceiling cannot exceed 600 messages per minute.")};
  out.push_back(s);
  s = Unit(Def("maxMentionsPerMessage", "Max mentions per message", 4, "Moderation", conf::kTypeInt, 50,
               "Mention-spam cap: the most unique mentions (incl. @everyone) one message may carry. Moderators are "
               "exempt."),
           "mentions");
  s.ValidationRules = {Rule("min", 1, "The cap must be at least 1 mention."),
                       Rule("max", 50, "The cap cannot exceed 50 mentions.")};
  out.push_back(s);
  out.push_back(Def("blockedWords", "Blocked words", 7, "Moderation", conf::kTypeStrings, json::Value::array(),
                    "Messages containing any of these words or phrases are blocked. * works as a wildcard; matching "
                    "is case-insensitive and normalized (zero-width characters and common lookalike letters are "
                    "folded). Moderators are exempt."));
  out.push_back(Def("blockedUrlPatterns", "Blocked URL patterns", 8, "Moderation", conf::kTypeStrings,
                    json::Value::array(),
                    "Messages containing links whose URL contains any of these substrings are blocked "
                    "(case-insensitive). Applies to all members."));
  out.push_back(Def("blockedUploadExtensions", "Blocked upload extensions", 9, "Moderation", conf::kTypeStrings,
                    {"exe", "msi", "bat", "cmd", "scr", "com", "cpl", "jar", "vbs", "ps1"},
                    "Files with any of these extensions cannot be uploaded (filename check, applies to all "
                    "members)."));
  s = Unit(Def("retentionMediaDays", "Media retention (days)", 10, "Retention", conf::kTypeInt, 0,
               "Automatically delete stored attachments older than this many days. Empty or 0 inherits the host "
               "default; -1 keeps everything. Knowledge-base article media is never removed. Applies to this "
               "instance only \xE2\x80\x94 peer instances keep their own copies."),
           "days");
  s.ValidationRules = retention;
  out.push_back(s);
  s = Unit(Def("retentionMessagesDays", "Message retention (days)", 11, "Retention", conf::kTypeInt, 0,
               "Automatically hard-delete messages older than this many days, including already-deleted ones. "
               "Empty or 0 inherits the host default; -1 keeps everything. Knowledge-base articles are never "
               "removed. Applies to this instance only \xE2\x80\x94 peer instances keep their own copies."),
           "days");
  s.ValidationRules = retention;
  out.push_back(s);
  out.push_back(Def("embedAllowlist", "KB embed allowlist", 12, "Knowledge base", conf::kTypeStrings,
                    {"www.youtube.com", "youtu.be", "vimeo.com", "x.com"},
                    "Hostnames whose content KB article embed blocks may show inline (subdomains included); "
                    "everything else renders as a plain link. YouTube watch, share and shorts links are converted "
                    "to their embeddable player form automatically."));
  out.push_back(Def("greetingEnabled", "Join greetings", 20, "System bot", conf::kTypeBool, false,
                    "The system bot posts a greeting in the greeting channel whenever a new member joins this "
                    "server."));
  out.push_back(Def("greetingText", "Greeting text", 21, "System bot", conf::kTypeString,
                    "Welcome {user} to the server!",
                    "The greeting the system bot posts on join. {user} is replaced with the new member's handle."));
  out.push_back(Def("callsEnabled", "Voice & video calls", 30, "Calls", conf::kTypeBool, true,
                    "Members can start and join voice and video calls in this server's channels. Turning this off "
                    "ends any call in progress."));
  out.push_back(Def("systemMessages.joinLeave", "Join & leave messages", 22, "System bot", conf::kTypeBool, true,
                    "The system bot posts a factual \"handle joined the server\" / \"handle left the server\" row in "
                    "the greeting channel whenever a member joins or leaves this server."));
  s = Def("tombstones.mode", "Deleted message tombstones", 3, "Messages", conf::kTypeString, "always",
          "What a deleted message leaves behind. Always: every delete leaves a \"Message deleted\" marker in "
          "history. Replies only: unreplied deletes are removed outright \xE2\x80\x94 a post with replies keeps its "
          "marker so the thread context survives.");
  s.Options = {{"choices", json::Value::array({{{"value", "always"}, {"label", "Always"}},
                                               {{"value", "repliesOnly"}, {"label", "Replies only"}}})}};
  s.ValidationRules = {Rule("regex", "^(always|repliesOnly)$", "Choose Always or Replies only.")};
  out.push_back(s);
  int i = 0;
  for (const PostType& p : kPostTypes) {
    const std::string on = std::string("postTypes.") + p.kind, roles = on + ".roles";
    const std::string on_text =
        std::string(p.description) + " When off, the composer hides it and the host rejects sends server-wide.";
    const std::string roles_label = std::string(p.label) + " \xE2\x80\x94 allowed roles";
    const std::string roles_text =
        std::string("Role ids allowed to post ") + p.lower + "; empty means every member. The server owner is always "
        "allowed.";
    conf::Setting a = Def(on.c_str(), p.label, 40 + 2 * i, "Post types", conf::kTypeBool, true, on_text.c_str());
    conf::Setting b = Def(roles.c_str(), roles_label.c_str(), 41 + 2 * i, "Post types", conf::kTypeStrings,
                          json::Value::array(), roles_text.c_str());
    a.HideFromSettingsUI = b.HideFromSettingsUI = true;
    out.push_back(std::move(a));
    out.push_back(std::move(b));
    ++i;
  }
  return out;
}

const conf::Setting* Find(std::string_view key) {
  for (const conf::Setting& s : ServerSettingDefs()) {
    if (s.Key == key) return &s;
  }
  return nullptr;
}

// The stored value of one key, decoded; none when absent or unreadable.
std::optional<json::Value> Stored(const db::DB& h, std::string_view server_id, std::string_view key) {
  auto row = h.First<ChatServerSetting>("server_id = ? AND key = ?", {std::string(server_id), std::string(key)});
  if (!row.ok()) return std::nullopt;
  auto v = json::Parse(row->Value);
  if (!v.ok()) return std::nullopt;
  return *v;
}

}  // namespace

const std::vector<conf::Setting>& ServerSettingDefs() {
  static const std::vector<conf::Setting> kDefs = Build();
  return kDefs;
}

std::vector<conf::Setting> ServerSettingsRows(const db::DB& h, std::string_view server_id) {
  std::map<std::string, json::Value> stored;
  if (auto rows = h.Find<ChatServerSetting>("server_id = ?", {std::string(server_id)}); rows.ok()) {
    for (const ChatServerSetting& r : *rows) {
      if (auto v = json::Parse(r.Value); v.ok()) stored[r.Key] = *v;
    }
  }
  std::vector<conf::Setting> out = ServerSettingDefs();
  for (conf::Setting& s : out) {
    if (auto it = stored.find(s.Key); it != stored.end()) s.Value = it->second;
    s.AppID = std::string(kAppID);
  }
  return out;
}

global::Result<ServerSettingSave> SaveServerSettingCore(const db::DB& h, std::string_view server_id,
                                                        std::string_view key, const json::Value& value,
                                                        std::string_view type) {
  ServerSettingSave out;
  const conf::Setting* def = Find(key);
  if (!def || def->Type != type) {
    out.unknown = true;
    return out;
  }
  if (auto err = conf::ValidateValue(def->Type, value, def->ValidationRules)) {
    out.refusal = err.Text();
    return out;
  }
  const std::string text = value.dump();
  const global::Time now = global::Time::Now();
  auto err = h.Transaction([&](const db::DB& tx) -> global::Error {
    auto n = tx.Exec("UPDATE chat_server_settings SET value = ?, updated_at = ? WHERE server_id = ? AND key = ?",
                     {text, now, std::string(server_id), std::string(key)});
    if (!n.ok()) return n.error();
    if (*n > 0) return {};
    ChatServerSetting row{.ServerID = std::string(server_id), .Key = std::string(key), .Value = text,
                          .CreatedAt = now, .UpdatedAt = now};
    return tx.Insert(row);
  });
  if (err) return err;
  out.calls_switched_off = key == "callsEnabled" && value.is_boolean() && !value.get<bool>();
  out.rows = ServerSettingsRows(h, server_id);
  return out;
}

std::int64_t ServerSettingInt(const db::DB& h, std::string_view server_id, std::string_view key) {
  if (auto v = Stored(h, server_id, key)) return v->is_number_integer() ? v->get<std::int64_t>() : 0;
  const conf::Setting* def = Find(key);
  return def && def->DefaultValue.is_number_integer() ? def->DefaultValue.get<std::int64_t>() : 0;
}

std::string ServerSettingString(const db::DB& h, std::string_view server_id, std::string_view key) {
  if (auto v = Stored(h, server_id, key)) return v->is_string() ? v->get<std::string>() : std::string();
  const conf::Setting* def = Find(key);
  return def && def->DefaultValue.is_string() ? def->DefaultValue.get<std::string>() : std::string();
}

bool ServerSettingBool(const db::DB& h, std::string_view server_id, std::string_view key) {
  const conf::Setting* def = Find(key);
  const bool fallback = def && def->DefaultValue.is_boolean() && def->DefaultValue.get<bool>();
  if (auto v = Stored(h, server_id, key)) return v->is_boolean() ? v->get<bool>() : fallback;
  return fallback;
}

std::vector<std::string> ServerSettingStrings(const db::DB& h, std::string_view server_id, std::string_view key) {
  auto list = [](const json::Value& v) -> std::optional<std::vector<std::string>> {
    if (!v.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const json::Value& e : v) {
      if (!e.is_string()) return std::nullopt;
      out.push_back(e.get<std::string>());
    }
    return out;
  };
  if (auto v = Stored(h, server_id, key)) return list(*v).value_or(std::vector<std::string>{});
  const conf::Setting* def = Find(key);
  return def ? list(def->DefaultValue).value_or(std::vector<std::string>{}) : std::vector<std::string>{};
}

namespace {

// Stores `text` as the server's value of `key` unless it is stored already;
// true when a row was written.
bool ConvergeOne(const db::DB& h, const std::string& server, const std::string& key, const std::string& text) {
  auto row = h.First<ChatServerSetting>("server_id = ? AND key = ?", {server, key});
  if (row.ok()) {
    if (row->Value == text) return false;
    auto n = h.Exec("UPDATE chat_server_settings SET value = ?, updated_at = ? WHERE server_id = ? AND key = ?",
                    {text, global::Time::Now(), server, key});
    return n.ok() && *n > 0;
  }
  if (!row.error().Is(global::errs::kNotFound)) return false;
  const global::Time now = global::Time::Now();
  ChatServerSetting fresh{.ServerID = server, .Key = key, .Value = text, .CreatedAt = now, .UpdatedAt = now};
  return !h.Insert(fresh);
}

}  // namespace

bool ConvergeServerCallsEnabled(const db::DB& h, std::string_view server_id, bool enabled) {
  return ConvergeOne(h, std::string(server_id), "callsEnabled", enabled ? "true" : "false");
}

json::Value ServerSettingValues(const db::DB& h, std::string_view server_id) {
  json::Value out = json::Value::object();
  for (const conf::Setting& s : ServerSettingsRows(h, server_id)) out[s.Key] = s.Value;
  return out;
}

bool ConvergeServerSettings(const db::DB& h, std::string_view server_id, const json::Value& values) {
  if (!values.is_object()) return false;
  const std::string server(server_id);
  bool changed = false;
  for (const conf::Setting& def : ServerSettingDefs()) {
    auto it = values.find(def.Key);
    if (it == values.end()) continue;
    if (conf::ValidateValue(def.Type, *it, def.ValidationRules)) continue;
    changed = ConvergeOne(h, server, def.Key, it->dump()) || changed;
  }
  return changed;
}

PostTypeVerdict PostTypeCheck(const db::DB& h, std::string_view server_id, std::string_view kind,
                              std::string_view sender) {
  const std::string server(server_id);
  auto row = h.First<ChatServer>("id = ?", {server});
  if (!row.ok() || !row->HostURL.empty()) return PostTypeVerdict::kAllowed;
  if (!FindPostType(kind)) return PostTypeVerdict::kAllowed;
  if (!row->OwnerPubkey.empty() && sender == row->OwnerPubkey) return PostTypeVerdict::kAllowed;
  const std::string on = "postTypes." + std::string(kind);
  if (!ServerSettingBool(h, server_id, on)) return PostTypeVerdict::kSwitchedOff;
  const std::vector<std::string> roles = ServerSettingStrings(h, server_id, on + ".roles");
  if (roles.empty()) return PostTypeVerdict::kAllowed;
  // Members are never linked to @everyone, so listing it opens nothing.
  auto n = h.Count<ChatMemberRole>(
      "role_id IN (?) AND member_id IN (SELECT id FROM chat_members WHERE server_id = ? AND pubkey = ? AND "
      "removed_at IS NULL)",
      {roles, server, std::string(sender)});
  return n.ok() && *n > 0 ? PostTypeVerdict::kAllowed : PostTypeVerdict::kRoleNotAllowed;
}

std::string PostTypeDenyMessage(const db::DB& h, std::string_view server_id, std::string_view kind,
                                std::string_view sender) {
  const PostType* p = FindPostType(kind);
  switch (PostTypeCheck(h, server_id, kind, sender)) {
    case PostTypeVerdict::kSwitchedOff:
      return global::Sprintf("%s are switched off in this server.", p->label);
    case PostTypeVerdict::kRoleNotAllowed:
      return global::Sprintf("Your roles don't allow posting %s in this server.", p->lower);
    case PostTypeVerdict::kAllowed:
      break;
  }
  return "";
}

}  // namespace chat
