// The hook events the app raises for the servers hosted here (a direct
// message to the system bot, a message created, a mention of the bot with
// its command) and the command calls between a joined server's members
// and its host over the relay.
#include <openssl/crypto.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/dm/keys.hpp"
#include "apps/chat/hooks/room.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/servers/invites.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/system_bot.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay/frames.hpp"
#include "apps/chat/relay/host.hpp"
#include "db/store.hpp"
#include "userscripts/value.hpp"

namespace chat {
namespace {

using internal::Log;
using userscripts::Map;
using userscripts::Value;

json::Value ToJSON(const Value& v) {
  auto parsed = json::Parse(userscripts::ToJSONText(v));
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

}  // namespace

void ChatApp::DeliverDMToSystemBot(const DMEnvelope& env) {
  auto s = store_.First<ChatServer>("system_bot_pubkey = ?", {env.RecipientPubkey});
  if (!s.ok() || !s->HostURL.empty()) return;
  auto owner = OwnerUserIDOn(store_, s->ID);
  if (!owner.ok()) return Log().Errorf("dm.received %s: resolve owner: %v", s->ID, owner.error());
  auto keys = SystemBotKeySet(*s, *owner);
  if (!keys.ok()) return Log().Errorf("dm.received %s: load bot keys: %v", s->ID, keys.error());
  if (env.WrappedKey.empty()) return;
  auto key = UnwrapDMKey(env.WrappedKey, keys->x25519_private);
  if (!key.ok()) return Log().Errorf("dm.received %s: unwrap conversation key: %v", s->ID, key.error());
  auto p = DecryptAndVerify(env.Payload, *key, env.SenderPubkey);
  OPENSSL_cleanse(key->data(), key->size());
  if (!p.ok()) return Log().Errorf("dm.received %s: decrypt/verify: %v", s->ID, p.error());
  if (p->Kind != "message") return;
  std::string text;
  if (auto v = json::Parse(p->Body.text); v.ok() && v->is_object()) {
    if (auto t = v->find("text"); t != v->end() && t->is_string()) text = t->get<std::string>();
  }
  const std::string handle = env.SenderHandle.empty() ? HandleForPubkey(env.SenderPubkey) : env.SenderHandle;
  DispatchHook(s->ID, "dm.received",
               {{"senderPubkey", env.SenderPubkey}, {"senderHandle", handle}, {"text", text}, {"isBot", false}});
}

void ChatApp::RaiseMessageCreated(const std::string& server, const std::string& channel, const std::string& sender,
                                  const std::string& kind, std::string_view body,
                                  std::optional<std::int64_t> host_seq) {
  if (kind != "message") return;
  auto s = store_.First<ChatServer>("id = ?", {server});
  if (!s.ok() || !s->HostURL.empty()) return;
  std::string text;
  if (auto v = json::Parse(body); v.ok() && v->is_object()) {
    if (auto t = v->find("text"); t != v->end() && t->is_string()) text = t->get<std::string>();
  }
  MaybeRouteBotMention(server, channel, sender, text);
  if (s->SystemBotPubkey.empty()) return;
  if (!PubkeyHasPerm(store_, s->SystemBotPubkey, server, channel, perm::kViewChannel)) return;
  DispatchHook(server, "message.created",
               {{"channelId", channel}, {"senderPubkey", sender}, {"bodyText", text},
                {"hostSeq", host_seq ? Value(*host_seq) : Value()}});
}

void ChatApp::MaybeRouteBotMention(const std::string& server, const std::string& channel, const std::string& sender,
                                   const std::string& text) {
  // Only a text with an "@" can mention the bot; the rest start no task.
  if (text.find('@') == std::string::npos) return;
  auto s = store_.First<ChatServer>("id = ?", {server});
  if (!s.ok() || !s->HostURL.empty()) return;
  hooks::HookRuntime* rt = Hooks();
  if (!rt) return;
  auto task = [this, rt, server, channel, sender, text] {
    auto row = store_.First<ChatServer>("id = ?", {server});
    if (!row.ok()) return;
    if (auto bot = EnsureSystemBot(system_bot_mu_, store_, *row); !bot.ok()) {
      return Log().Errorf("bot mention routing %s: provisioning failed: %v", server, bot.error());
    }
    const Value info = rt->BotInfo(server);
    if (!info.Is<Map>()) return;
    const Map& bot = info.As<Map>();
    auto text_of = [&](const char* key) {
      auto it = bot.find(key);
      return it != bot.end() && it->second.Is<std::string>() ? it->second.As<std::string>() : std::string();
    };
    const std::string pubkey = text_of("pubkey"), handle = text_of("handle");
    if (pubkey.empty() || handle.empty() || pubkey == sender) return;
    if (!mentions_.Names(text, handle)) return;
    if (auto cmd = hooks::ParseCommandAfterMention(text, handle)) {
      const Map out = rt->Invoke(server, channel, cmd->name, cmd->args, sender);
      auto code = out.find("code");
      if (out.at("ok") == Value(true)) return;
      if (code != out.end() && (code->second == Value("rate_limited") || code->second == Value("forbidden"))) return;
    }
    rt->Dispatch(server, "bot.mentioned",
                 {{"channelId", channel}, {"senderPubkey", sender}, {"text", text}, {"botPubkey", pubkey}});
  };
  if (!rt->Spawn(std::move(task))) Log().Warnf("bot mention routing %s/%s: the run queue is full", server, channel);
}

void ChatApp::ApplyHookCallResult(const json::Value& f) {
  const std::string id = frame::Str(f, "requestId");
  if (id.empty()) return;
  Map result{{"ok", false}, {"error", std::string("Malformed host response.")}};
  if (auto it = f.find("result"); it != f.end() && it->is_object()) {
    Value v = userscripts::FromJSONValue(*it);
    if (v.Is<Map>()) result = v.As<Map>();
  }
  if (hooks_) (void)hooks_->Calls().Resolve(id, std::move(result));
}

void ChatApp::HandleHookCallFrame(const RelayConn& conn, const json::Value& f) {
  const std::string server = RelayServerID(*conn, f);
  const std::string caller = RelayPubkey(*conn);
  const std::string id = frame::Str(f, "requestId");
  if (server.empty() || caller.empty() || id.empty() || id.size() > 64) return;
  auto s = store_.First<ChatServer>("id = ?", {server});
  if (!s.ok() || !s->HostURL.empty()) return;
  const std::string op = frame::Str(f, "op");
  Map fields;
  if (op == "invoke") {
    std::vector<std::string> args;
    if (const json::Value* list = frame::List(f, "args")) {
      for (const json::Value& a : *list) {
        if (args.size() == 32) break;
        if (a.is_string() && a.get_ref<const std::string&>().size() <= 256) args.push_back(a.get<std::string>());
      }
    }
    std::string name = frame::Str(f, "name");
    if (name.size() > 64) name.clear();
    fields = Map{{"channelId", frame::Str(f, "channelId")}, {"name", std::move(name)}};
    fields["args"] = userscripts::List(args.begin(), args.end());
  }
  // The handler may run for 10 s: the relay's reader does not wait for it.
  InBackground([this, conn, server, caller, id, op, fields = std::move(fields)] {
    Map result;
    hooks::HookRuntime* rt = Hooks();
    if (op == "commands") {
      if (PubkeyHasPerm(store_, caller, server, "", perm::kViewChannel)) {
        result = Map{{"ok", true}, {"commands", rt ? rt->CommandSummaries(server) : userscripts::List{}}};
      } else {
        result = Map{{"ok", false}, {"error", std::string("Not a member of this server.")}};
      }
    } else if (op == "invoke") {
      std::vector<std::string> args;
      for (const Value& a : fields.at("args").As<userscripts::List>()) args.push_back(a.As<std::string>());
      result = rt ? rt->Invoke(server, fields.at("channelId").As<std::string>(), fields.at("name").As<std::string>(),
                               args, caller)
                  : Map{{"ok", false}, {"error", std::string("hooks runtime unavailable")}};
    } else {
      result = Map{{"ok", false}, {"error", std::string("Unknown hook_call op.")}};
    }
    json::Value out{{"type", "hook_call_result"}, {"requestId", id}, {"result", ToJSON(Value(std::move(result)))}};
    if (auto err = frame::WriteRelayMessage(conn.get(), json::Dump(out))) {
      Log().Warnf("hook_call %s: answer not written: %v", id, err);
    }
  });
}

}  // namespace chat
