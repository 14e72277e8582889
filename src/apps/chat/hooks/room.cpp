// The hook scripts' room: the routes that manage a hosted server's scripts
// and the slash commands of its members, the runtime made on first use
// with the system bot's actions of the room, and the command calls relayed
// to a joined server's host.
#include "apps/chat/hooks/room.hpp"

#include "apps/chat/internal/reply.hpp"
#include "apps/chat/records.hpp"
#include "concurrency/task.hpp"
#include "db/store.hpp"
#include "externalapi/caller.hpp"
#include "global/readjson.hpp"
#include "global/resp.hpp"
#include "userscripts/engine.hpp"
#include "web/blocking.hpp"

namespace chat::hooks {
namespace {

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

// Whether the server is a mirror of one hosted elsewhere.
bool HostedElsewhere(const db::DB& h, const std::string& server) {
  auto row = h.First<ChatServer>("id = ?", {server});
  return row.ok() && !row->HostURL.empty();
}

}  // namespace

Room::Room(db::DB store, const apps::BasicApp& app, Env env)
    : store_(std::move(store)), app_(app), env_(std::move(env)) {}

std::span<const web::Route<Room>> Room::Routes() {
  static constexpr web::Route<Room> kRoutes[] = {
      {"GET", "/servers/{serverId:string}/hooks", &Room::ListHooks},
      {"POST", "/servers/{serverId:string}/hooks/save", &Room::SaveHook},
      {"POST", "/servers/{serverId:string}/hooks/delete", &Room::DeleteHook},
      {"POST", "/servers/{serverId:string}/hooks/test", &Room::TestHook, web::kQuick},
      {"GET", "/servers/{serverId:string}/hooks/commands", &Room::ListCommands, web::kQuick},
      {"POST", "/servers/{serverId:string}/hooks/invoke", &Room::InvokeCommand, web::kQuick},
  };
  return kRoutes;
}

HookRuntime* Room::Runtime() {
  if (HookRuntime* rt = runtime_ptr_.load(std::memory_order_acquire)) return rt;
  std::lock_guard lock(runtime_mu_);
  if (HookRuntime* rt = runtime_ptr_.load(std::memory_order_relaxed)) return rt;
  if (!store_) return nullptr;
  db::DB main = db::MainDB();
  if (!main) return nullptr;
  HookActions actions = env_.actions;
  actions.store = store_;
  actions.send_dm = [this](const std::string& server, const std::string& peer, const std::string& text,
                           std::int64_t reply_to) { return SendDM(server, peer, text, reply_to); };
  actions.react = [this](const std::string& server, const std::string& channel, std::int64_t target_seq,
                         const std::string& emoji, bool add) { return React(server, channel, target_seq, emoji, add); };
  actions.role = [this](const std::string& server, const std::string& pubkey, const std::string& role_id,
                        bool assign) { return SetRole(server, pubkey, role_id, assign); };
  runtime_ = std::make_unique<HookRuntime>(app_, HookStore(main, store_, userscripts::PreferredJSLanguage()),
                                           std::move(actions),
                                           HookRuntimeOptions{.fetch_admit_loopback = env_.fetch_admit_loopback});
  runtime_ptr_.store(runtime_.get(), std::memory_order_release);
  return runtime_.get();
}

void Room::Dispatch(const std::string& server, const std::string& event, userscripts::Map payload) {
  auto s = store_.First<ChatServer>("id = ?", {server});
  if (!s.ok() || !s->HostURL.empty()) return;
  HookRuntime* rt = Runtime();
  if (!rt) return;
  rt->Dispatch(server, event, std::move(payload));
}

global::Error Room::DeleteServer(const std::string& server) {
  HookRuntime* rt = Runtime();
  if (!rt) return HookStore(db::DB(), store_, "").DeleteServer(server);
  return rt->Store().DeleteServer(server);
}

void Room::Stop() {
  if (HookRuntime* rt = runtime_ptr_.load()) rt->Stop();
}

// The two command routes are quick: their reads run where they may block,
// and the answer they wait for (a host's over the relay, a handler's run on
// the hook pool) parks the request instead of holding a thread.
void Room::ListCommands(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  std::uint64_t uid = 0;
  bool member = false, remote = false;
  if (!web::RunBlocking(c, [&] {
        const db::DB h = store_.WithContext(c.Context());
        uid = externalapi::CallerUserID(c);
        member = uid != 0 && env_.user_may_view(h, uid, server);
        remote = member && HostedElsewhere(h, server);
      })) {
    return c.StopWithStatus(503);
  }
  if (!member) return internal::Refuse(c);
  if (remote) {
    const Map out = RelayCall(server, uid, Map{{"op", std::string("commands")}});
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
        if (HookRuntime* rt = Runtime()) summaries = rt->CommandSummaries(server);
      })) {
    return c.StopWithStatus(503);
  }
  global::ReplyOK(c, ToJSON(Value(std::move(summaries))));
}

void Room::InvokeCommand(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  std::uint64_t uid = 0;
  bool member = false, remote = false;
  std::string me;
  HookRuntime* rt = nullptr;
  if (!web::RunBlocking(c, [&] {
        const db::DB h = store_.WithContext(c.Context());
        uid = externalapi::CallerUserID(c);
        member = uid != 0 && env_.user_may_view(h, uid, server);
        if (!member) return;
        me = env_.identity_pubkey(h, uid);
        remote = HostedElsewhere(h, server);
        if (!remote) rt = Runtime();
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
    out = RelayCall(server, uid, Map{{"op", std::string("invoke")}, {"channelId", body.ChannelID},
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

Map Room::RelayCall(const std::string& server, std::uint64_t user, Map fields) {
  const std::string id = NewHookCallID();
  std::shared_ptr<HookCallWaits::Slot> slot = calls_.Register(id);
  if (!slot) return Map{{"ok", false}, {"error", std::string("Too many command calls are waiting; try again.")}};
  fields["type"] = std::string("hook_call");
  fields["requestId"] = id;
  const json::Value frame = ToJSON(Value(std::move(fields)));
  if (!env_.send_to_host || !env_.send_to_host(server, user, frame)) {
    calls_.Remove(id);
    return Map{{"ok", false}, {"error", std::string("Not connected to the server host.")}};
  }
  auto out = calls_.Wait(id, *slot, kHookCallWait);
  if (!out) return Map{{"ok", false}, {"error", std::string("The server host did not respond in time.")}};
  return std::move(*out);
}

HookRuntime* Room::Target(web::Ctx& c, const std::string& server) {
  const db::DB h = store_.WithContext(c.Context());
  auto s = h.First<ChatServer>("id = ?", {server});
  const std::uint64_t uid = externalapi::CallerUserID(c);
  if (!s.ok() || !s->HostURL.empty() || uid == 0 || !env_.user_manages_hooks(h, uid, server)) {
    internal::Refuse(c);
    return nullptr;
  }
  HookRuntime* rt = Runtime();
  if (!rt) {
    global::ReplyFail(c, Log(), global::kCodeInternal, "Hooks are unavailable", global::Error::New("no main database"));
    return nullptr;
  }
  return rt;
}

void Room::ListHooks(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  HookRuntime* rt = Target(c, server);
  if (!rt) return;
  auto rows = rt->Store().List(server);
  if (!rows.ok()) return global::ReplyFail(c, Log(), global::kCodeInternal, "Failed to list hooks", rows.error());
  global::ReplyOK(c, *rows);
}

void Room::SaveHook(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  SaveHookRequest body;
  if (!global::ReadJSON(c, body)) return;
  HookRuntime* rt = Target(c, server);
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

void Room::DeleteHook(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  DeleteHookRequest body;
  if (!global::ReadJSON(c, body)) return;
  HookRuntime* rt = Target(c, server);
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
void Room::TestHook(web::Ctx& c) {
  const std::string server(c.Param("serverId"));
  TestHookRequest body;
  if (!global::ReadJSON(c, body)) return;
  HookRuntime* rt = nullptr;
  std::optional<userscripts::Script> s;
  global::Error failed;
  if (!web::RunBlocking(c, [&] {
        rt = Target(c, server);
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

}  // namespace chat::hooks
