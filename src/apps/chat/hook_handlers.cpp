// The hook routes of a server hosted here (list, save, delete, test), the
// hook runtime made on first use, its system-bot actions, and the raise of
// hook events by the rest of the app.
#include <openssl/crypto.h>

#include "apps/chat/chat.hpp"
#include "apps/chat/dm_keys.hpp"
#include "apps/chat/host_requests.hpp"
#include "apps/chat/identity.hpp"
#include "apps/chat/invites.hpp"
#include "apps/chat/message_crypto.hpp"
#include "apps/chat/system_bot.hpp"
#include "apps/chat/hook_runtime.hpp"
#include "apps/chat/hooks.hpp"
#include "apps/chat/internal/log.hpp"
#include "apps/chat/internal/reply.hpp"
#include "apps/chat/permissions.hpp"
#include "apps/chat/records.hpp"
#include "apps/chat/relay_frames.hpp"
#include "apps/chat/relay_host.hpp"
#include "db/store.hpp"
#include "global/readjson.hpp"
#include "concurrency/task.hpp"
#include "userscripts/engine.hpp"
#include "web/blocking.hpp"

namespace chat {
namespace {

using internal::Log;
using userscripts::Map;
using userscripts::Value;

struct SaveHookRequest {
  std::uint64_t ID = 0;
  std::string Category, Name, Description, Event, Body;
  bool Enabled = false;
  static void Describe(rec::Record<SaveHookRequest>& r) {
    r.Field("ID", &SaveHookRequest::ID).Json("id");
    r.Field("Category", &SaveHookRequest::Category).Json("category");
    r.Field("Name", &SaveHookRequest::Name).Json("name").Rules("required,max=64");
    r.Field("Description", &SaveHookRequest::Description).Json("description").Rules("max=300");
    r.Field("Event", &SaveHookRequest::Event).Json("event").Rules("required");
    r.Field("Body", &SaveHookRequest::Body).Json("body").Rules("required,max=65536");
    r.Field("Enabled", &SaveHookRequest::Enabled).Json("enabled");
  }
};

struct InvokeHookRequest {
  std::string ChannelID, Name;
  std::vector<std::string> Args;
  static void Describe(rec::Record<InvokeHookRequest>& r) {
    r.Field("ChannelID", &InvokeHookRequest::ChannelID).Json("channelId").Rules("required");
    r.Field("Name", &InvokeHookRequest::Name).Json("name").Rules("required,max=64");
    r.Field("Args", &InvokeHookRequest::Args).Json("args").Rules("max=32,dive,max=256");
  }
};

struct DeleteHookRequest {
  std::uint64_t ID = 0;
  static void Describe(rec::Record<DeleteHookRequest>& r) {
    r.Field("ID", &DeleteHookRequest::ID).Json("id").Rules("required");
  }
};

struct TestHookRequest {
  std::uint64_t ID = 0;
  std::string Event, Command;
  std::vector<std::string> Args;
  static void Describe(rec::Record<TestHookRequest>& r) {
    r.Field("ID", &TestHookRequest::ID).Json("id").Rules("required");
    r.Field("Event", &TestHookRequest::Event).Json("event");
    r.Field("Command", &TestHookRequest::Command).Json("command").Rules("max=64");
    r.Field("Args", &TestHookRequest::Args).Json("args").Rules("max=32,dive,max=256");
  }
};

json::Value ToJSON(const Value& v) {
  auto parsed = json::Parse(userscripts::ToJSONText(v));
  return parsed.ok() ? std::move(parsed).value() : json::Value();
}

}  // namespace

HookRuntime* ChatApp::Hooks() {
  if (HookRuntime* rt = hooks_ptr_.load(std::memory_order_acquire)) return rt;
  std::lock_guard lock(hooks_mu_);
  if (HookRuntime* rt = hooks_ptr_.load(std::memory_order_relaxed)) return rt;
  if (!store_) return nullptr;
  db::DB main = db::MainDB();
  if (!main) return nullptr;
  HookActions actions;
  actions.store = store_;
  actions.bot_info = [this](const std::string& server) -> Value {
    auto s = store_.First<ChatServer>("id = ?", {server});
    if (!s.ok() || s->SystemBotPubkey.empty()) return Value();
    auto m = store_.First<ChatMember>("server_id = ? AND pubkey = ?", {server, s->SystemBotPubkey});
    if (!m.ok()) return Value();
    std::string display = m->Handle;
    if (auto p = store_.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, m->Pubkey});
        p.ok() && !p->DisplayName.empty()) {
      display = p->DisplayName;
    }
    return Value(Map{{"pubkey", m->Pubkey}, {"handle", m->Handle}, {"displayName", display}});
  };
  actions.send_system_message = [this](const std::string& server, const std::string& channel,
                                       const std::string& text, std::int64_t reply_to,
                                       const std::string& whisper_to) -> global::Result<Value> {
    auto m = SendSystemMessage(server, channel, "", "", text, !whisper_to.empty(), reply_to, whisper_to);
    if (!m.ok()) return m.error();
    return Value(Map{{"seq", m->Seq}, {"hostSeq", m->HostSeq ? Value(*m->HostSeq) : Value()}});
  };
  actions.moderate = [this](const std::string& server, const std::string& action, const std::string& pubkey,
                            const std::string& reason, std::int64_t seconds) -> global::Result<Value> {
    auto out = BotModerate(server, action, pubkey, reason, seconds, "hook");
    if (!out.ok()) return out.error();
    return Value(true);
  };
  actions.send_dm = [this](const std::string& server, const std::string& peer, const std::string& text,
                           std::int64_t reply_to) { return HookSendDM(server, peer, text, reply_to); };
  actions.react = [this](const std::string& server, const std::string& channel, std::int64_t target_seq,
                         const std::string& emoji, bool add) {
    return HookReact(server, channel, target_seq, emoji, add);
  };
  actions.role = [this](const std::string& server, const std::string& pubkey, const std::string& role_id,
                        bool assign) { return HookRole(server, pubkey, role_id, assign); };
  hooks_ = std::make_unique<HookRuntime>(*this, HookStore(main, store_, userscripts::PreferredJSLanguage()),
                                         std::move(actions),
                                         HookRuntimeOptions{.fetch_admit_loopback = start_.hook_fetch_loopback});
  hooks_ptr_.store(hooks_.get(), std::memory_order_release);
  return hooks_.get();
}

void ChatApp::DispatchHook(const std::string& server, const std::string& event, userscripts::Map payload) {
  auto s = store_.First<ChatServer>("id = ?", {server});
  if (!s.ok() || !s->HostURL.empty()) return;
  HookRuntime* rt = Hooks();
  if (!rt) return;
  rt->Dispatch(server, event, std::move(payload));
}

global::Error ChatApp::DeleteServerHooks(const std::string& server) {
  HookRuntime* rt = Hooks();
  if (!rt) return HookStore(db::DB(), store_, "").DeleteServer(server);
  return rt->Store().DeleteServer(server);
}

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
  HookRuntime* rt = Hooks();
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
    if (auto cmd = ParseCommandAfterMention(text, handle)) {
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

// The two command routes are quick: their reads run where they may block,
// and the answer they wait for (a host's over the relay, a handler's run on
// the hook pool) parks the request instead of holding a thread.
void ChatApp::ListHookCommands(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  std::uint64_t uid = 0;
  bool member = false, remote = false;
  if (!web::RunBlocking(c, [&] {
        const db::DB h = store_.WithContext(c.Context());
        uid = externalapi::CallerUserID(c);
        member = uid != 0 && (UserPermissionBits(h, uid, server, "") & perm::kViewChannel) != 0;
        remote = member && ServerIsRemote(h, server);
      })) {
    return c.StopWithStatus(503);
  }
  if (!member) return internal::Refuse(c);
  if (remote) {
    const Map out = RelayHookCall(server, uid, Map{{"op", std::string("commands")}});
    userscripts::List commands;
    if (auto it = out.find("commands"); it != out.end() && it->second.Is<userscripts::List>()) {
      for (const Value& v : it->second.As<userscripts::List>()) {
        if (v.Is<Map>()) commands.push_back(v);
      }
    }
    auto ok = out.find("ok");
    const bool result = ok != out.end() && ok->second == Value(true);
    const json::Value data = ToJSON(Value(std::move(commands)));
    return c.SendJSON(result ? global::OkBody(data) : global::FailBody(0, data));
  }
  userscripts::List summaries;
  if (!web::RunBlocking(c, [&] {
        if (HookRuntime* rt = Hooks()) summaries = rt->CommandSummaries(server);
      })) {
    return c.StopWithStatus(503);
  }
  global::ReplyOK(c, ToJSON(Value(std::move(summaries))));
}

void ChatApp::InvokeHookCommandEndpoint(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  std::uint64_t uid = 0;
  bool member = false, remote = false;
  std::string me;
  HookRuntime* rt = nullptr;
  if (!web::RunBlocking(c, [&] {
        const db::DB h = store_.WithContext(c.Context());
        uid = externalapi::CallerUserID(c);
        member = uid != 0 && (UserPermissionBits(h, uid, server, "") & perm::kViewChannel) != 0;
        if (!member) return;
        me = IdentityPubkeyFor(h, uid);
        remote = ServerIsRemote(h, server);
        if (!remote) rt = Hooks();
      })) {
    return c.StopWithStatus(503);
  }
  if (!member) return internal::Refuse(c);
  InvokeHookRequest body;
  if (!global::ReadJSON(c, body)) return;
  if (me.empty()) return c.SendJSON(global::FailBody(0, std::string("No chat identity for this account.")));
  Map out;
  if (remote) {
    userscripts::List args(body.Args.begin(), body.Args.end());
    out = RelayHookCall(server, uid, Map{{"op", std::string("invoke")}, {"channelId", body.ChannelID},
                                          {"name", body.Name}, {"args", std::move(args)}});
  } else if (rt) {
    // The handler runs (10 s at most) on the hook pool while this request
    // is parked.
    const bool queued = concurrency::RunParked([rt](std::function<void()> fn) { return rt->Spawn(std::move(fn)); },
                                               [&] { out = rt->Invoke(server, body.ChannelID, body.Name, body.Args, me); });
    if (!queued) out = Map{{"ok", false}, {"error", std::string("The command queue is full; try again.")}};
  } else {
    out = Map{{"ok", false}, {"error", std::string("hooks runtime unavailable")}};
  }
  auto ok = out.find("ok");
  const bool result = ok != out.end() && ok->second == Value(true);
  const json::Value data = ToJSON(Value(std::move(out)));
  c.SendJSON(result ? global::OkBody(data) : global::FailBody(0, data));
}

Map ChatApp::RelayHookCall(const std::string& server, std::uint64_t user, Map fields) {
  const std::string id = NewHookCallID();
  std::shared_ptr<HookCallWaits::Slot> slot = hook_calls_.Register(id);
  if (!slot) return Map{{"ok", false}, {"error", std::string("Too many command calls are waiting; try again.")}};
  fields["type"] = std::string("hook_call");
  fields["requestId"] = id;
  const json::Value frame = ToJSON(Value(std::move(fields)));
  if (!relays_ || !relays_->SendToHostForUser(server, user, frame)) {
    hook_calls_.Remove(id);
    return Map{{"ok", false}, {"error", std::string("Not connected to the server host.")}};
  }
  auto out = hook_calls_.Wait(id, *slot, kHookCallWait);
  if (!out) return Map{{"ok", false}, {"error", std::string("The server host did not respond in time.")}};
  return std::move(*out);
}

void ChatApp::ApplyHookCallResult(const json::Value& f) {
  const std::string id = frame::Str(f, "requestId");
  if (id.empty()) return;
  Map result{{"ok", false}, {"error", std::string("Malformed host response.")}};
  if (auto it = f.find("result"); it != f.end() && it->is_object()) {
    Value v = userscripts::FromJSONValue(*it);
    if (v.Is<Map>()) result = v.As<Map>();
  }
  (void)hook_calls_.Resolve(id, std::move(result));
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
    HookRuntime* rt = Hooks();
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

HookRuntime* ChatApp::HooksTarget(web::Ctx& c, const std::string& server) {
  const db::DB h = store_.WithContext(c.Context());
  auto s = h.First<ChatServer>("id = ?", {server});
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!s.ok() || !s->HostURL.empty() || uid == 0 || (UserPermissionBits(h, uid, server, "") & perm::kManageBots) == 0) {
    internal::Refuse(c);
    return nullptr;
  }
  HookRuntime* rt = Hooks();
  if (!rt) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Hooks are unavailable", global::Error::New("no main database"));
    return nullptr;
  }
  return rt;
}

void ChatApp::ListChatHooks(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  HookRuntime* rt = HooksTarget(c, server);
  if (!rt) return;
  auto rows = rt->Store().List(server);
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list hooks", rows.error());
  global::ReplyOK(c, *rows);
}

void ChatApp::SaveChatHook(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  SaveHookRequest body;
  if (!global::ReadJSON(c, body)) return;
  HookRuntime* rt = HooksTarget(c, server);
  if (!rt) return;
  auto row = rt->Save(server, body.ID,
                              {.Category = body.Category, .Name = body.Name, .Description = body.Description,
                               .Event = body.Event, .Body = body.Body, .Enabled = body.Enabled});
  if (!row.ok()) {
    if (row.error().Is(kErrHookNotFound)) return internal::NotFound(c);
    return c.SendJSON(global::FailBody(0, row.error().Text()));
  }
  global::ReplyOK(c, *row);
}

void ChatApp::DeleteChatHook(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  DeleteHookRequest body;
  if (!global::ReadJSON(c, body)) return;
  HookRuntime* rt = HooksTarget(c, server);
  if (!rt) return;
  if (auto err = rt->Store().Delete(server, body.ID)) {
    if (err.Is(kErrHookNotFound)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to delete hook", err);
  }
  global::ReplyOK(c);
}

// Quick as the command routes: the reads run where they may block, the run
// itself (10 s at most, 2 s for an interceptor) on the hook pool while the
// request is parked; it ends early when the client goes away.
void ChatApp::TestChatHook(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  TestHookRequest body;
  if (!global::ReadJSON(c, body)) return;
  HookRuntime* rt = nullptr;
  std::optional<userscripts::Script> s;
  global::Error failed;
  if (!web::RunBlocking(c, [&] {
        rt = HooksTarget(c, server);
        if (!rt) return;
        auto row = rt->Store().Get(server, body.ID);
        if (row.ok()) s = *std::move(row);
        else failed = row.error();
      })) {
    return c.StopWithStatus(503);
  }
  if (!rt) return;
  if (!s) {
    if (failed.Is(kErrHookNotFound)) return internal::NotFound(c);
    return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to load hook", failed);
  }
  std::string event;
  if (!body.Command.empty()) {
    if (s->Category == kInterceptCategory) {
      return c.SendJSON(global::FailBody(0, std::string("Interceptors do not declare commands.")));
    }
  } else {
    event = body.Event.empty() ? s->Event : body.Event;
    const bool known = s->Category == kInterceptCategory ? event == kInterceptEvent
                                                         : IsHookEvent(event) || s->Event == kAllHookEvents;
    if (!known) return c.SendJSON(global::FailBody(0, std::string("Unknown event.")));
  }
  Map out;
  const context::Context& ctx = c.Context();
  const bool queued =
      concurrency::RunParked([rt](std::function<void()> fn) { return rt->Spawn(std::move(fn)); }, [&] {
        out = body.Command.empty() ? rt->Test(ctx, server, body.ID, event, true)
                                   : rt->TestCommand(ctx, *s, body.Command, body.Args);
      });
  if (!queued) return c.SendJSON(global::FailBody(0, std::string("The hook queue is full; try again.")));
  global::ReplyOK(c, ToJSON(Value(out)));
}

}  // namespace chat
