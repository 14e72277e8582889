#include "apps/chat/aitools/aitools.hpp"

#include <cctype>
#include <cmath>

#include "aichat/confirm.hpp"
#include "appcore/app.hpp"
#include "appcore/registry.hpp"
#include "global/format.hpp"

namespace chat::aitools {
namespace {

using aichat::ConfirmField;

std::string Joined(std::initializer_list<std::string_view> lines) {
  std::string out;
  for (std::string_view l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

bool Blank(std::string_view s) {
  for (char ch : s) {
    if (!std::isspace(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

// The model's input into `out`; an empty input is the empty object.
template <class T>
global::Error ReadInput(std::string_view input, T& out) {
  if (Blank(input)) input = "{}";
  if (auto err = rec::FromJSON(input, out)) return global::Errorf("invalid parameters: %w", err);
  return {};
}

// The text's first `max` bytes (whole characters) and `more` when cut.
std::string Cut(const std::string& s, std::size_t max, std::string_view more) {
  if (s.size() <= max) return s;
  return std::string(json::CutUTF8(s, max)) + std::string(more);
}

struct AnnounceIn {
  std::string ServerID, ChannelID, Text, WhisperTo;
  std::int64_t ReplyTo = 0;
  static void Describe(rec::Record<AnnounceIn>& r) {
    r.Field("ServerID", &AnnounceIn::ServerID).Json("serverId");
    r.Field("ChannelID", &AnnounceIn::ChannelID).Json("channelId");
    r.Field("Text", &AnnounceIn::Text).Json("text");
    r.Field("WhisperTo", &AnnounceIn::WhisperTo).Json("whisperTo");
    r.Field("ReplyTo", &AnnounceIn::ReplyTo).Json("replyTo");
  }
};

struct ModerateIn {
  std::string ServerID, Action, Pubkey, Reason;
  std::int64_t Seconds = 0;
  static void Describe(rec::Record<ModerateIn>& r) {
    r.Field("ServerID", &ModerateIn::ServerID).Json("serverId");
    r.Field("Action", &ModerateIn::Action).Json("action");
    r.Field("Pubkey", &ModerateIn::Pubkey).Json("pubkey");
    r.Field("Reason", &ModerateIn::Reason).Json("reason");
    r.Field("Seconds", &ModerateIn::Seconds).Json("seconds");
  }
};

struct ServerIn {
  std::string ServerID;
  static void Describe(rec::Record<ServerIn>& r) { r.Field("ServerID", &ServerIn::ServerID).Json("serverId"); }
};

struct CreateIn {
  std::string ServerID;
  std::uint64_t ID = 0;
  std::string Name, Description, Event, Category, Body;
  bool Enabled = false;
  static void Describe(rec::Record<CreateIn>& r) {
    r.Field("ServerID", &CreateIn::ServerID).Json("serverId");
    r.Field("ID", &CreateIn::ID).Json("id");
    r.Field("Name", &CreateIn::Name).Json("name");
    r.Field("Description", &CreateIn::Description).Json("description");
    r.Field("Event", &CreateIn::Event).Json("event");
    r.Field("Category", &CreateIn::Category).Json("category");
    r.Field("Body", &CreateIn::Body).Json("body");
    r.Field("Enabled", &CreateIn::Enabled).Json("enabled");
  }
};

struct ToggleIn {
  std::string ServerID;
  std::uint64_t ID = 0;
  bool Enabled = false;
  static void Describe(rec::Record<ToggleIn>& r) {
    r.Field("ServerID", &ToggleIn::ServerID).Json("serverId");
    r.Field("ID", &ToggleIn::ID).Json("id");
    r.Field("Enabled", &ToggleIn::Enabled).Json("enabled");
  }
};

struct IDIn {
  std::string ServerID;
  std::uint64_t ID = 0;
  std::string Event;
  static void Describe(rec::Record<IDIn>& r) {
    r.Field("ServerID", &IDIn::ServerID).Json("serverId");
    r.Field("ID", &IDIn::ID).Json("id");
    r.Field("Event", &IDIn::Event).Json("event");
  }
};

const char* const kEvents[] = {"all", "member.joined", "member.left", "member.kicked", "member.banned",
                               "role.assigned", "role.revoked", "role.created", "role.updated", "role.deleted",
                               "message.created", "dm.received", "reaction.added", "reaction.removed",
                               "bot.mentioned", "timeout.set", "timeout.cleared", "slowmode.set",
                               "slowmode.cleared", "channel.created", "channel.renamed", "channel.deleted",
                               "message.send"};

json::Value Str(const char* description = nullptr) {
  json::Value v{{"type", "string"}};
  if (description) v["description"] = description;
  return v;
}
json::Value Int(const char* description = nullptr) {
  json::Value v{{"type", "integer"}};
  if (description) v["description"] = description;
  return v;
}
std::string Schema(json::Value props, std::vector<std::string> required) {
  return json::Dump(json::Value{{"type", "object"}, {"properties", std::move(props)}, {"required", required}});
}

constexpr const char* kServerDesc = "The chat server id from context.";
constexpr const char* kIDDesc = "Script id from chat_hooks_list.";

std::string StaticContext() {
  return Joined({"You are operating the system bot of an encrypted chat server.",
                 "Tools: chat_hooks_list / chat_hooks_test / chat_hooks_create / chat_hooks_toggle / chat_hooks_delete",
                 "manage the server's automation scripts (welcome bots, captcha gates, automod);",
                 "chat_announce posts as the bot; chat_moderate applies punishments as the bot.",
                 "Every mutation needs the user's confirmation before it is applied, and is",
                 "attributed to them in the server audit log.",
                 "Scripts are sandboxed JavaScript with a \"chat\" tool namespace, http.fetch and",
                 "storage; declare handlers (onMemberJoined, intercept, onCommand, ...) and a",
                 "static \"commands\" array for slash commands."});
}

// The check every tool makes first.
global::Result<Capabilities*> Gate(const std::function<Capabilities*()>& caps, std::uint64_t user,
                                   const std::string& server) {
  if (Blank(server)) return global::Error::New("serverId is required");
  Capabilities* cap = caps ? caps() : nullptr;
  if (!cap) return global::Error::New("chat app not wired");
  if (!cap->IsHost(server)) {
    return global::Error::New("hooks run on the hosting instance only — this server is a joined mirror");
  }
  if (!cap->CanManageBots(user, server)) {
    return global::Error::New("you do not have permission to manage bots on this server");
  }
  return cap;
}

// Approved, or the denial as `denied`, or the confirmation's own error.
global::Error Confirm(const context::Context& c, std::uint64_t user, std::uint64_t conversation, std::string_view title,
                      std::vector<ConfirmField> fields, const char* denied) {
  auto ok = aichat::RequestConfirmation(c, user, conversation, title, std::move(fields));
  if (!ok.ok()) return ok.error();
  if (!*ok) return global::Error::New(denied);
  return {};
}

const char* OnOff(bool b) { return b ? "true" : "false"; }

}  // namespace

std::vector<std::string> ParseHookCommands(std::string_view commands) {
  std::vector<std::string> out;
  if (commands.empty()) return out;
  auto v = json::Parse(commands);
  if (!v.ok() || !v->is_array()) return out;
  for (const json::Value& e : *v) {
    if (e.is_object()) {
      if (auto n = e.find("name"); n != e.end() && n->is_string()) out.push_back(n->get<std::string>());
    }
  }
  return out;
}

std::vector<aichat::ScopeTool> Tools(std::function<Capabilities*()> caps) {
  auto tool = [](std::string name, std::string label, std::string ui, std::string description, std::string schema,
                 aichat::ExecuteFunc run) {
    return aichat::ScopeTool{.Name = std::move(name),
                             .Label = std::move(label),
                             .UIDescription = std::move(ui),
                             .Description = std::move(description),
                             .InputSchema = std::move(schema),
                             .Execute = std::move(run),
                             .Scopes = {std::string(kScopeKey)},
                             .AppID = std::string(kChatAppID)};
  };
  std::vector<aichat::ScopeTool> out;
  json::Value text = Str("Message text (plain text, no markdown).");
  text["minLength"] = 1;
  text["maxLength"] = 2000;
  out.push_back(tool(
      "chat_announce", "Chat Announce",
      "Lets the AI post a message as the server's system bot — announcements, replies, whispers.",
      Joined({"Post one message as the system bot into a channel.", "",
              "Use for announcements, welcome follow-ups and bot-authored replies.",
              "opts.whisperTo delivers the message to that one member only; opts.replyTo",
              "quotes an existing message seq."}),
      Schema({{"serverId", Str(kServerDesc)},
              {"channelId", Str("Target channel id (chat_hooks_list output or user context).")},
              {"text", text},
              {"whisperTo", Str("Optional member pubkey — deliver only to them.")},
              {"replyTo", Int("Optional seq of the message to quote.")}},
             {"serverId", "channelId", "text"}),
      [caps](const context::Context& c, std::uint64_t user, std::uint64_t conv,
             std::string_view input) -> global::Result<std::string> {
        AnnounceIn in;
        if (auto err = ReadInput(input, in)) return err;
        auto cap = Gate(caps, user, in.ServerID);
        if (!cap.ok()) return cap.error();
        std::string line = in.ChannelID;
        if (!in.WhisperTo.empty()) line += " → whisper to " + in.WhisperTo;
        line += " — " + Cut(in.Text, 200, "…");
        if (auto err = Confirm(c, user, conv, "Post as the system bot — allow?", {{.Label = "message", .Value = line}},
                               "user denied the announcement")) {
          return err;
        }
        auto posted = (*cap)->HookAnnounce(in.ServerID, in.ChannelID, in.Text, in.WhisperTo, in.ReplyTo);
        if (!posted.ok()) return posted.error();
        if (posted->is_object()) {
          if (auto seq = posted->find("hostSeq"); seq != posted->end() && seq->is_number()) {
            const std::int64_t n = seq->is_number_float() ? static_cast<std::int64_t>(std::trunc(seq->get<double>()))
                                                          : seq->get<std::int64_t>();
            return global::Sprintf("Posted as the system bot (host seq %d).", n);
          }
        }
        return std::string("Posted as the system bot.");
      }));
  json::Value action{{"type", "string"}, {"enum", {"kick", "ban", "timeout", "slowmode"}}};
  out.push_back(tool(
      "chat_moderate", "Chat Moderate",
      "Lets the AI kick, ban, timeout or slow-mode a member as the system bot. Always asks for your confirmation "
      "first.",
      Joined({"Apply one moderation action as the system bot.", "", "action: kick | ban | timeout | slowmode.",
              "- timeout: seconds > 0 (the member cannot send until it lapses).",
              "- slowmode: seconds between the member's messages.",
              "- reason: optional, stored on the ban/audit trail.", "",
              "The bot's protections apply: the bot itself and owners cannot be targeted,",
              "and the bot must hold the Manage Members permission (its @system role) —",
              "grant it before automating moderation."}),
      Schema({{"serverId", Str(kServerDesc)},
              {"action", action},
              {"pubkey", Str("Target member pubkey.")},
              {"reason", Str("Optional reason (audit trail).")},
              {"seconds", Int("Duration for timeout/slowmode.")}},
             {"serverId", "action", "pubkey"}),
      [caps](const context::Context& c, std::uint64_t user, std::uint64_t conv,
             std::string_view input) -> global::Result<std::string> {
        ModerateIn in;
        if (auto err = ReadInput(input, in)) return err;
        auto cap = Gate(caps, user, in.ServerID);
        if (!cap.ok()) return cap.error();
        if (in.Action != "kick" && in.Action != "ban" && in.Action != "timeout" && in.Action != "slowmode") {
          return global::Error::New("action must be one of kick, ban, timeout, slowmode");
        }
        std::string line = in.Action + " " + in.Pubkey;
        if (!in.Reason.empty()) line += " — " + in.Reason;
        if (in.Seconds > 0) line += " (" + std::to_string(in.Seconds) + "s)";
        if (auto err = Confirm(c, user, conv, "Moderate member as the system bot — allow?",
                               {{.Label = "action", .Value = line}}, "user denied the moderation action")) {
          return err;
        }
        auto done = (*cap)->HookModerate(in.ServerID, in.Action, in.Pubkey, in.Reason, in.Seconds);
        if (!done.ok()) return done.error();
        return global::Sprintf("Applied %s as the system bot.", in.Action);
      }));
  out.push_back(tool(
      "chat_hooks_list", "List Chat Hooks", "Lists the server's automation scripts and their commands.",
      Joined({"List every hook script on the server: id, name, event, category,",
              "enabled state, declared slash commands and the full body. Use this before", "editing or deleting."}),
      Schema({{"serverId", Str(kServerDesc)}}, {"serverId"}),
      [caps](const context::Context&, std::uint64_t user, std::uint64_t,
             std::string_view input) -> global::Result<std::string> {
        ServerIn in;
        if (auto err = ReadInput(input, in)) return err;
        auto cap = Gate(caps, user, in.ServerID);
        if (!cap.ok()) return cap.error();
        auto rows = (*cap)->HookList(in.ServerID);
        if (!rows.ok()) return rows.error();
        if (rows->empty()) return std::string("This server has no hook scripts yet.");
        std::string text;
        for (const userscripts::Script& s : *rows) {
          text += global::Sprintf("#%d [%s] %q event=%s enabled=%v\n", s.ID, s.Category, s.Name, s.Event, s.Enabled);
          if (!s.Description.empty()) text += "    " + s.Description + "\n";
          if (auto names = ParseHookCommands(s.Commands); !names.empty()) {
            text += "    commands:";
            for (const std::string& n : names) text += " /" + n;
            text += "\n";
          }
          text += "    body:\n" + s.Body + "\n";
        }
        return text;
      }));
  json::Value name = Str(), description = Str(), event = Str(), body = Str("The sandboxed JavaScript source.");
  name["minLength"] = 1;
  name["maxLength"] = 64;
  description["maxLength"] = 300;
  event["enum"] = json::Value::array();
  for (const char* e : kEvents) event["enum"].push_back(e);
  event["description"] = "Unified scripts: \"all\". Interceptors: \"message.send\".";
  body["minLength"] = 1;
  body["maxLength"] = 65536;
  json::Value category{{"type", "string"},
                       {"enum", {"chat-hooks", "chat-intercept"}},
                       {"description", "chat-hooks = notify automation (default); chat-intercept = blocking interceptor."}};
  json::Value enabled{{"type", "boolean"}, {"description", "Activate immediately (default false)."}};
  out.push_back(tool(
      "chat_hooks_create", "Create Chat Hook",
      "Lets the AI author or update one of the server's automation scripts. Shows you the full script and asks for "
      "confirmation before saving.",
      Joined({"Create or update one hook script. The body goes through the exact",
              "validation of the Hooks UI (sandbox dry-run, per-category caps, command", "conflicts).", "",
              "Unified scripts use event \"all\" and declare handler functions; interceptors",
              "use event \"message.send\" and return verdicts. Set enabled=false to save as",
              "draft, then chat_hooks_toggle to activate."}),
      Schema({{"serverId", Str(kServerDesc)},
              {"id", Int("Set to UPDATE an existing script (from chat_hooks_list); omit to create.")},
              {"name", name},
              {"description", description},
              {"event", event},
              {"category", category},
              {"body", body},
              {"enabled", enabled}},
             {"serverId", "name", "event", "body"}),
      [caps](const context::Context& c, std::uint64_t user, std::uint64_t conv,
             std::string_view input) -> global::Result<std::string> {
        CreateIn in;
        if (auto err = ReadInput(input, in)) return err;
        auto cap = Gate(caps, user, in.ServerID);
        if (!cap.ok()) return cap.error();
        const bool update = in.ID != 0;
        if (auto err = Confirm(c, user, conv,
                               std::string(update ? "Update" : "Create") + " chat hook script — allow?",
                               {{.Label = "name", .Value = in.Name},
                                {.Label = "event", .Value = in.Event},
                                {.Label = "enabled", .Value = OnOff(in.Enabled)},
                                {.Label = "script", .Value = Cut(in.Body, 2000, "\n… (truncated for display)"),
                                 .Code = true}},
                               "user denied the hook change")) {
          return err;
        }
        auto row = (*cap)->HookSave(in.ServerID, in.ID,
                                    {.Category = in.Category, .Name = in.Name, .Description = in.Description,
                                     .Event = in.Event, .Body = in.Body, .Enabled = in.Enabled});
        if (!row.ok()) return row.error();
        (*cap)->HookAudit(in.ServerID, update ? "hook.updated" : "hook.created", user,
                          json::Value{{"hook_id", row->ID}, {"hook_name", row->Name}, {"event", row->Event},
                                      {"enabled", row->Enabled}, {"via", "ai"}});
        return global::Sprintf("Hook #%d %s (%s, event %s, enabled=%v). Run chat_hooks_test to preview it.", row->ID,
                               update ? "updated" : "created", row->Category, row->Event, row->Enabled);
      }));
  out.push_back(tool(
      "chat_hooks_toggle", "Toggle Chat Hook",
      "Lets the AI enable or disable one of the server's automation scripts. Asks for confirmation.",
      Joined({"Enable or disable one hook script by id (from chat_hooks_list).",
              "Enabling re-checks slash-command conflicts."}),
      Schema({{"serverId", Str()}, {"id", Int(kIDDesc)}, {"enabled", json::Value{{"type", "boolean"}}}},
             {"serverId", "id", "enabled"}),
      [caps](const context::Context& c, std::uint64_t user, std::uint64_t conv,
             std::string_view input) -> global::Result<std::string> {
        ToggleIn in;
        if (auto err = ReadInput(input, in)) return err;
        auto cap = Gate(caps, user, in.ServerID);
        if (!cap.ok()) return cap.error();
        if (auto err = Confirm(c, user, conv, "Toggle chat hook — allow?",
                               {{.Label = "hook", .Value = "#" + std::to_string(in.ID)},
                                {.Label = "enabled", .Value = OnOff(in.Enabled)}},
                               "user denied the hook change")) {
          return err;
        }
        auto row = (*cap)->HookToggle(in.ServerID, in.ID, in.Enabled);
        if (!row.ok()) return row.error();
        (*cap)->HookAudit(in.ServerID, "hook.updated", user,
                          json::Value{{"hook_id", row->ID}, {"hook_name", row->Name}, {"enabled", row->Enabled},
                                      {"via", "ai"}});
        return global::Sprintf("Hook #%d (%s) is now %s.", row->ID, row->Name,
                               row->Enabled ? "enabled" : "disabled");
      }));
  out.push_back(tool(
      "chat_hooks_delete", "Delete Chat Hook",
      "Lets the AI delete one of the server's automation scripts. Asks for confirmation.",
      Joined({"Delete one hook script by id, along with its per-script key/value",
              "state. The server script list caps make room for new scripts."}),
      Schema({{"serverId", Str()}, {"id", Int(kIDDesc)}}, {"serverId", "id"}),
      [caps](const context::Context& c, std::uint64_t user, std::uint64_t conv,
             std::string_view input) -> global::Result<std::string> {
        IDIn in;
        if (auto err = ReadInput(input, in)) return err;
        auto cap = Gate(caps, user, in.ServerID);
        if (!cap.ok()) return cap.error();
        if (auto err = Confirm(c, user, conv, "Delete chat hook — allow?",
                               {{.Label = "hook", .Value = "#" + std::to_string(in.ID)}}, "user denied the hook change")) {
          return err;
        }
        if (auto err = (*cap)->HookDelete(in.ServerID, in.ID)) return err;
        (*cap)->HookAudit(in.ServerID, "hook.deleted", user, json::Value{{"hook_id", in.ID}, {"via", "ai"}});
        return global::Sprintf("Hook #%d deleted.", in.ID);
      }));
  out.push_back(tool(
      "chat_hooks_test", "Test Chat Hook",
      "Runs one of the server's scripts synchronously with a synthetic event and returns the result or error.",
      Joined({"Execute one hook script with a synthetic test event (like the Hooks",
              "UI \"Test\" button). Returns the script's return value or the runtime error.",
              "Side effects (bot posts) are real — prefer reviewing the body first."}),
      Schema({{"serverId", Str()},
              {"id", Int(kIDDesc)},
              {"event", Str("Optional: test a unified script against a specific event; defaults to the script's own.")}},
             {"serverId", "id"}),
      [caps](const context::Context& c, std::uint64_t user, std::uint64_t conv,
             std::string_view input) -> global::Result<std::string> {
        IDIn in;
        if (auto err = ReadInput(input, in)) return err;
        auto cap = Gate(caps, user, in.ServerID);
        if (!cap.ok()) return cap.error();
        if (auto err = Confirm(c, user, conv, "Run chat hook test — allow?",
                               {{.Label = "hook", .Value = "#" + std::to_string(in.ID)},
                                {.Label = "event", .Value = in.Event}},
                               "user denied the test run")) {
          return err;
        }
        const json::Value out = (*cap)->HookTest(c, in.ServerID, in.ID, in.Event);
        if (json::ValueOr(out, "ok", false)) {
          if (auto r = out.find("result"); r != out.end() && !r->is_null()) {
            return "Script ran without error. Result:\n" + r->dump(2);
          }
          return std::string("Script ran without error (no return value).");
        }
        return global::Errorf("test run failed: %s", json::StringOr(out, "error"));
      }));
  return out;
}

void Register() {
  aichat::RegisterScope({.Key = std::string(kScopeKey),
                         .Label = "Chat Hooks",
                         .AppID = std::string(kChatAppID),
                         .StaticContext = StaticContext()});
  auto caps = []() -> Capabilities* {
    apps::Registry* reg = apps::Get();
    if (reg == nullptr) return nullptr;
    auto source = std::dynamic_pointer_cast<CapabilitiesSource>(reg->Find(kChatAppID));
    return source ? source->AICapabilities() : nullptr;
  };
  for (aichat::ScopeTool& t : Tools(caps)) aichat::RegisterTool(std::move(t));
}

server::Part ServerPart() { return {.name = "chat hooks AI scope", .init = server::Hook(&Register)}; }

}  // namespace chat::aitools
