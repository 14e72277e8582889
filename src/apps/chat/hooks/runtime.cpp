#include "apps/chat/hooks/runtime.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "apps/chat/records.hpp"
#include "db/store.hpp"
#include "global/package_log.hpp"
#include "global/format.hpp"
#include "httpclient/client.hpp"

namespace chat::hooks {
namespace {

using userscripts::List;
using userscripts::Map;
using userscripts::Script;
using userscripts::Value;
using userscripts::Variables;

// The run variable that ties a context's host functions to their run.
constexpr std::string_view kRunTokenVar = "hookRunToken";

// Ends a body read once the kept part is full; the fetch then answers with
// what it kept.
const global::Error kErrFetchBodyFull = global::Error::New("fetch body cap reached");

std::string TextArg(const std::vector<Value>& args, std::size_t i) {
  if (i < args.size() && args[i].Is<std::string>()) return args[i].As<std::string>();
  return {};
}

std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

const Map* MapArg(const std::vector<Value>& args, std::size_t i) {
  if (i < args.size() && args[i].Is<Map>()) return &args[i].As<Map>();
  return nullptr;
}

std::string VarText(const Variables& vars, std::string_view name) {
  auto it = vars.find(std::string(name));
  if (it != vars.end() && it->second.Is<std::string>()) return it->second.As<std::string>();
  return {};
}

std::uint64_t VarID(const Variables& vars, std::string_view name) {
  auto it = vars.find(std::string(name));
  if (it == vars.end()) return 0;
  if (it->second.Is<std::uint64_t>()) return it->second.As<std::uint64_t>();
  if (it->second.Is<std::int64_t>() && it->second.As<std::int64_t>() > 0) {
    return static_cast<std::uint64_t>(it->second.As<std::int64_t>());
  }
  return 0;
}

const char* TypeName(const Value& v) {
  if (v.IsNone()) return "<nil>";
  if (v.Is<bool>()) return "bool";
  if (v.Is<List>()) return "[]interface {}";
  if (v.Is<Map>()) return "map[string]interface {}";
  return "value";
}

bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

Value OptionalText(std::optional<std::string> v) {
  if (!v) return Value();
  return Value(std::move(*v));
}

// Builds the script's objects from the host functions that were installed.
constexpr std::string_view kPrelude = R"JS(
(function (g) {
  var names = ["sendSystemMessage", "sendDM", "addReaction", "removeReaction", "getMember", "listMembers",
               "listChannels", "getChannel", "kick", "ban", "timeout", "slowmode", "addRole", "removeRole",
               "whoami", "approveSender", "markPending", "isPending", "kvGet", "kvSet", "kvDel"];
  var chat = {};
  for (var i = 0; i < names.length; i++) {
    var f = g["__chat_" + names[i]];
    if (typeof f === "function") chat[names[i]] = f;
  }
  g.chat = chat;
  g.http = { fetch: g.__http_fetch };
  g.storage = { get: g.__storage_get, set: g.__storage_set, del: g.__storage_del };
})(globalThis);
)JS";

// Every host function a script may name; a probe binds each to nothing.
constexpr std::string_view kProbeNames[] = {
    "__chat_whoami", "__chat_approveSender", "__chat_markPending", "__chat_isPending", "__chat_kvGet",
    "__chat_kvSet", "__chat_kvDel", "__chat_sendSystemMessage", "__chat_sendDM", "__chat_addReaction",
    "__chat_removeReaction", "__chat_getMember", "__chat_listMembers", "__chat_listChannels", "__chat_getChannel",
    "__chat_kick", "__chat_ban", "__chat_timeout", "__chat_slowmode", "__chat_addRole", "__chat_removeRole",
    "__http_fetch", "__storage_get", "__storage_set", "__storage_del", "__intercept_pending",
    "__intercept_approve", "__intercept_allowOnce", "__intercept_isPending"};

constexpr std::string_view kProbeSuffix =
    "\n;(typeof commands !== 'undefined' && Array.isArray(commands)) ? JSON.stringify(commands) : '[]';";
constexpr std::string_view kCommandSuffix =
    "\n;(typeof onCommand === 'function' ? JSON.stringify(onCommand(event)) : undefined);";

Map Refusal(std::string code, std::string error) {
  return Map{{"ok", false}, {"code", std::move(code)}, {"error", std::move(error)}};
}

}  // namespace

global::Result<std::int64_t> HookArgInt(const std::vector<Value>& args, std::size_t i) {
  if (i >= args.size()) return global::Error::New("missing numeric argument");
  const Value& v = args[i];
  if (v.Is<std::int32_t>()) return static_cast<std::int64_t>(v.As<std::int32_t>());
  if (v.Is<std::int64_t>()) return v.As<std::int64_t>();
  if (v.Is<std::uint64_t>()) return static_cast<std::int64_t>(v.As<std::uint64_t>());
  if (v.Is<double>()) return static_cast<std::int64_t>(v.As<double>());
  if (v.Is<std::string>()) {
    const std::string t = Trim(v.As<std::string>());
    std::int64_t out = 0;
    const char* b = t.data();
    if (!t.empty() && t[0] == '+') ++b;
    auto [end, ec] = std::from_chars(b, t.data() + t.size(), out);
    if (ec != std::errc() || end == b) return global::Errorf("expected a number, got %q", v.As<std::string>());
    return out;
  }
  return global::Errorf("expected a number, got %s", TypeName(v));
}

std::string SenderMarks::Get(const std::string& server, const std::string& key) {
  std::lock_guard lock(mu_);
  auto s = entries_.find(server);
  if (s == entries_.end()) return {};
  auto m = s->second.find(key);
  if (m == s->second.end()) return {};
  if (m->second.expires < clock_.Now()) {
    s->second.erase(m);
    return {};
  }
  return m->second.kind;
}

bool SenderMarks::Set(const std::string& server, const std::string& key, std::string_view kind,
                      clk::Duration lifetime) {
  std::lock_guard lock(mu_);
  const clk::TimePoint now = clock_.Now();
  auto& marks = entries_[server];
  if (marks.size() >= kMaxSenderMarksPerServer && !marks.contains(key)) {
    std::erase_if(marks, [&](const auto& e) { return e.second.expires < now; });
    if (marks.size() >= kMaxSenderMarksPerServer) return false;
  }
  marks[key] = Mark{std::string(kind), now + lifetime};
  return true;
}

bool SenderMarks::ConsumeAllowOnce(const std::string& server, const std::string& key) {
  std::lock_guard lock(mu_);
  auto s = entries_.find(server);
  if (s == entries_.end()) return false;
  auto m = s->second.find(key);
  if (m == s->second.end() || m->second.kind != kAllowOnce || m->second.expires < clock_.Now()) return false;
  s->second.erase(m);
  return true;
}

// A run's clock: its deadline is known once its context is set up.
struct HookRuntime::RunState {
  std::chrono::nanoseconds limit{0};
  std::mutex mu;
  std::optional<clk::TimePoint> deadline;
  bool Past() {
    std::lock_guard lock(mu);
    return deadline && clk::Default().Now() >= *deadline;
  }
};

HookRuntime::HookRuntime(const apps::BasicApp& app, HookStore store, HookActions actions, HookRuntimeOptions options)
    : log_(logging::Tagged(app.ID()).WithAppID(app.ID())),
      store_(std::move(store)),
      actions_(std::move(actions)),
      options_(options),
      marks_(actions_.clock ? *actions_.clock : clk::Default()),
      rate_(actions_.clock ? *actions_.clock : clk::Default()) {
  store_.EnsureTables();
  const std::string language = userscripts::PreferredJSLanguage();
  manager_ = userscripts::NewAppScriptManager(
      app, {userscripts::WithRuntime({.AppID = app.ID(),
                                      .Category = std::string(kHookCategory),
                                      .Language = language,
                                      .Setup = [this](userscripts::ExecutionContext& ctx, std::uint64_t,
                                                      const Variables& vars) { return Setup(ctx, vars, false); }}),
            userscripts::WithRuntime({.AppID = app.ID(),
                                      .Category = std::string(kInterceptCategory),
                                      .Language = language,
                                      .Setup = [this](userscripts::ExecutionContext& ctx, std::uint64_t,
                                                      const Variables& vars) { return Setup(ctx, vars, true); }}),
            userscripts::WithRuntime({.AppID = app.ID(),
                                      .Category = std::string(kHookProbeCategory),
                                      .Language = language,
                                      .Setup = [this](userscripts::ExecutionContext& ctx, std::uint64_t,
                                                      const Variables& vars) { return ProbeSetup(ctx, vars); }})});
  pool_ = std::make_unique<concurrency::WorkerPool>(options_.workers, options_.queue);
}

HookRuntime::~HookRuntime() { Stop(); }

void HookRuntime::Stop() {
  if (pool_) pool_->Stop();
}

std::shared_ptr<HookRuntime::RunState> HookRuntime::FindRun(std::uint64_t token) const {
  std::lock_guard lock(runs_mu_);
  auto it = runs_.find(token);
  return it == runs_.end() ? nullptr : it->second;
}

global::Error HookRuntime::Setup(userscripts::ExecutionContext& ctx, const Variables& vars, bool intercept) const {
  const std::string server = VarText(vars, "serverId");
  const std::uint64_t script = VarID(vars, "scriptId");
  const std::shared_ptr<RunState> run = FindRun(VarID(vars, kRunTokenVar));
  auto ev = vars.find("event");
  if (auto err = ctx.SetGlobal("event", ev == vars.end() ? Value() : ev->second)) return err;
  if (auto err = ctx.SetGlobal("serverId", server)) return err;
  const Value bot = actions_.bot_info ? actions_.bot_info(server) : Value();
  if (auto err = ctx.SetGlobal("bot", bot)) return err;
  // Command runs and tests also name their script and the invoker.
  if (script != 0) {
    if (auto err = ctx.SetGlobal("scriptId", script)) return err;
  }
  if (auto it = vars.find("senderPubkey"); it != vars.end()) {
    if (auto err = ctx.SetGlobal("senderPubkey", it->second)) return err;
  }

  std::vector<std::pair<std::string, userscripts::HostFunction>> fns;
  const HookStore& st = store_;
  if (actions_.send_system_message) {
    fns.emplace_back("sendSystemMessage", [this, server](const std::vector<Value>& a) -> global::Result<Value> {
      const std::string channel = TextArg(a, 0);
      const std::string text = TextArg(a, 1);
      if (channel.empty() || Trim(text).empty()) {
        return global::Error::New("sendSystemMessage requires (channelId, text)");
      }
      std::int64_t reply_to = 0;
      std::string whisper;
      if (const Map* o = MapArg(a, 2)) {
        if (auto it = o->find("replyTo"); it != o->end() && !it->second.Is<std::string>() &&
                                           !it->second.IsNone() && !it->second.Is<bool>()) {
          auto n = HookArgInt({it->second}, 0);
          if (n.ok()) reply_to = *n;
        }
        if (auto it = o->find("whisperTo"); it != o->end() && it->second.Is<std::string>()) {
          whisper = it->second.As<std::string>();
        }
      }
      return actions_.send_system_message(server, channel, text, reply_to, whisper);
    });
  }
  if (actions_.moderate) {
    auto act = [this, server](std::string action, bool timed) {
      return [this, server, action, timed](const std::vector<Value>& a) -> global::Result<Value> {
        const std::string pk = TextArg(a, 0);
        if (pk.empty()) {
          return global::Error::New(action + (timed ? " requires (pubkey, seconds)" : " requires (pubkey, reason?)"));
        }
        std::int64_t seconds = 0;
        std::string reason;
        if (timed) {
          auto n = HookArgInt(a, 1);
          if (!n.ok()) return n.error();
          seconds = *n;
        } else {
          reason = TextArg(a, 1);
        }
        return actions_.moderate(server, action, pk, reason, seconds);
      };
    };
    fns.emplace_back("kick", act("kick", false));
    fns.emplace_back("ban", act("ban", false));
    fns.emplace_back("timeout", act("timeout", true));
    fns.emplace_back("slowmode", act("slowmode", true));
  }
  if (actions_.send_dm) {
    fns.emplace_back("sendDM", [this, server](const std::vector<Value>& a) -> global::Result<Value> {
      const std::string peer = TextArg(a, 0);
      const std::string text = TextArg(a, 1);
      if (peer.empty() || Trim(text).empty()) return global::Error::New("sendDM requires (peerPubkey, text, opts?)");
      std::int64_t reply_to = 0;
      if (const Map* o = MapArg(a, 2)) {
        if (auto it = o->find("replyTo"); it != o->end() && !it->second.Is<std::string>() &&
                                           !it->second.IsNone() && !it->second.Is<bool>()) {
          auto n = HookArgInt({it->second}, 0);
          if (n.ok() && *n > 0) reply_to = *n;
        }
      }
      return actions_.send_dm(server, peer, text, reply_to);
    });
  }
  if (actions_.react) {
    auto react = [this, server](bool add) {
      return [this, server, add](const std::vector<Value>& a) -> global::Result<Value> {
        auto seq = HookArgInt(a, 1);
        if (!seq.ok() || *seq <= 0) {
          return global::Error::New(add ? "addReaction requires (channelId, targetSeq, emoji)"
                                        : "removeReaction requires (channelId, targetSeq, emoji)");
        }
        const std::string emoji = Trim(TextArg(a, 2));
        if (emoji.empty()) return global::Error::New("emoji is empty");
        return actions_.react(server, TextArg(a, 0), *seq, emoji, add);
      };
    };
    fns.emplace_back("addReaction", react(true));
    fns.emplace_back("removeReaction", react(false));
  }
  if (actions_.role) {
    auto role = [this, server](bool assign) {
      return [this, server, assign](const std::vector<Value>& a) -> global::Result<Value> {
        const std::string pk = TextArg(a, 0);
        const std::string role_id = TextArg(a, 1);
        if (pk.empty() || role_id.empty()) {
          return global::Error::New(assign ? "assign requires (pubkey, roleId)" : "revoke requires (pubkey, roleId)");
        }
        return actions_.role(server, pk, role_id, assign);
      };
    };
    fns.emplace_back("addRole", role(true));
    fns.emplace_back("removeRole", role(false));
  }
  if (actions_.store) {
    const db::DB h = actions_.store;
    fns.emplace_back("getMember", [h, server](const std::vector<Value>& a) -> global::Result<Value> {
      const std::string pk = TextArg(a, 0);
      if (pk.empty()) return global::Error::New("getMember requires (pubkey)");
      auto m = h.First<ChatMember>("server_id = ? AND pubkey = ? AND removed_at IS NULL", {server, pk});
      if (!m.ok()) {
        if (m.error().Is(global::errs::kNotFound)) return global::Errorf("member %s not found", pk);
        return m.error();
      }
      std::string display = m->Handle;
      if (auto p = h.First<ChatMemberProfile>("server_id = ? AND pubkey = ?", {server, pk});
          p.ok() && !p->DisplayName.empty()) {
        display = p->DisplayName;
      }
      const bool timed_out = m->TimeoutUntil && m->TimeoutUntil->After(global::Time::Now());
      return Value(Map{{"pubkey", m->Pubkey},
                       {"handle", m->Handle},
                       {"displayName", display},
                       {"isBot", m->IsBot},
                       {"source", m->Source},
                       {"timedOut", timed_out},
                       {"slowModeSeconds", m->SlowModeSeconds}});
    });
    fns.emplace_back("listMembers", [h, server](const std::vector<Value>&) -> global::Result<Value> {
      List out;
      auto rows = h.Find<ChatMember>("server_id = ? AND removed_at IS NULL", {server}, {.order = "id ASC"});
      if (rows.ok()) {
        for (const ChatMember& m : *rows) {
          out.push_back(Map{{"pubkey", m.Pubkey}, {"handle", m.Handle}, {"isBot", m.IsBot}, {"source", m.Source}});
        }
      }
      return Value(std::move(out));
    });
    auto channel_summary = [](const ChatChannel& ch) {
      return Value(Map{{"id", ch.ID}, {"name", ch.Name}, {"type", ch.Type},
                       {"position", static_cast<std::int64_t>(ch.Position)}});
    };
    fns.emplace_back("listChannels", [h, server, channel_summary](const std::vector<Value>&) -> global::Result<Value> {
      List out;
      auto rows = h.Find<ChatChannel>("server_id = ?", {server}, {.order = "position ASC, created_at ASC"});
      if (rows.ok()) {
        for (const ChatChannel& ch : *rows) out.push_back(channel_summary(ch));
      }
      return Value(std::move(out));
    });
    fns.emplace_back("getChannel", [h, server, channel_summary](const std::vector<Value>& a) -> global::Result<Value> {
      const std::string id = TextArg(a, 0);
      if (id.empty()) return global::Error::New("getChannel requires (channelId)");
      auto ch = h.First<ChatChannel>("server_id = ? AND id = ?", {server, id});
      if (!ch.ok()) {
        if (ch.error().Is(global::errs::kNotFound)) return global::Errorf("channel %s not found", id);
        return ch.error();
      }
      return channel_summary(*ch);
    });
  }
  SenderMarks& marks = marks_;
  auto mark_fn = [&marks, server](std::string_view kind, std::int64_t default_ttl, const char* usage) {
    return [&marks, server, kind, default_ttl, usage](const std::vector<Value>& a) -> global::Result<Value> {
      const std::string pk = TextArg(a, 0);
      if (pk.empty()) return global::Error::New(usage);
      auto ttl = HookArgInt(a, 1);
      const std::int64_t seconds = ttl.ok() && *ttl > 0 ? *ttl : default_ttl;
      if (!marks.Set(server, pk, kind, std::chrono::seconds(seconds))) {
        return global::Error::New("too many marked senders on this server");
      }
      return Value(true);
    };
  };
  fns.emplace_back("approveSender", mark_fn(SenderMarks::kApproved, 86400, "approveSender requires (pubkey, ttlSeconds?)"));
  fns.emplace_back("markPending", mark_fn(SenderMarks::kPending, 1800, "markPending requires (pubkey, ttlSeconds?)"));
  fns.emplace_back("isPending", [&marks, server](const std::vector<Value>& a) -> global::Result<Value> {
    const std::string pk = TextArg(a, 0);
    if (pk.empty()) return global::Error::New("isPending requires (pubkey)");
    return Value(marks.Get(server, pk) == SenderMarks::kPending);
  });
  fns.emplace_back("whoami", [bot](const std::vector<Value>&) -> global::Result<Value> { return bot; });
  fns.emplace_back("kvGet", [&st, server](const std::vector<Value>& a) -> global::Result<Value> {
    const std::string key = TextArg(a, 0);
    if (key.empty()) return global::Error::New("kvGet requires (key)");
    auto v = st.GetShared(server, key);
    if (!v.ok()) return v.error();
    return OptionalText(std::move(*v));
  });
  fns.emplace_back("kvSet", [&st, server](const std::vector<Value>& a) -> global::Result<Value> {
    const std::string key = TextArg(a, 0);
    if (key.empty() || a.size() < 2) return global::Error::New("kvSet requires (key, value)");
    if (auto err = st.SetShared(server, key, TextArg(a, 1))) return err;
    return Value();
  });
  fns.emplace_back("kvDel", [&st, server](const std::vector<Value>& a) -> global::Result<Value> {
    const std::string key = TextArg(a, 0);
    if (key.empty()) return global::Error::New("kvDel requires (key)");
    if (auto err = st.DeleteShared(server, key)) return err;
    return Value();
  });
  for (auto& [name, fn] : fns) {
    if (auto err = ctx.SetFunction("__chat_" + name, std::move(fn))) {
      return global::Errorf("chat hooks: inject %s: %w", name, err);
    }
  }

  const bool admit_loopback = options_.fetch_admit_loopback;
  // Without the app's target rule every target is refused.
  auto target_denied = [rule = actions_.checks.target_denied](std::string_view url, bool loopback) {
    return rule ? rule(url, loopback) : std::string("no target rule");
  };
  auto fetch = [run, admit_loopback, target_denied](const std::vector<Value>& a) -> global::Result<Value> {
    const std::string url = TextArg(a, 0);
    if (std::string denied = target_denied(url, admit_loopback); !denied.empty()) {
      return global::Error::New("blocked target: " + denied);
    }
    httpclient::StdHTTPClientOptions o;
    o.timeout = kHookFetchTimeout;
    o.max_redirects = kHookFetchMaxRedirects;
    o.public_addresses_only = true;
    o.admit_loopback = admit_loopback;
    o.redirect_policy = [admit_loopback, target_denied](const httpclient::RedirectHop& hop) -> global::Error {
      if (std::string denied = target_denied(hop.to_url, admit_loopback); !denied.empty()) {
        return global::Error::New("blocked redirect: " + denied);
      }
      return {};
    };
    httpclient::HTTPRequest req;
    req.method = "GET";
    req.url = url;
    if (const Map* opts = MapArg(a, 1)) {
      if (auto it = opts->find("method"); it != opts->end() && it->second.Is<std::string>() &&
                                          EqualsFold(it->second.As<std::string>(), "POST")) {
        req.method = "POST";
        if (auto b = opts->find("body"); b != opts->end() && b->second.Is<Map>()) {
          req.body = userscripts::ToJSONText(b->second);
        }
      }
    }
    req.headers.Set("User-Agent", std::string(kHookFetchUserAgent));
    std::string body;
    int status = 0;
    req.on_status = [&status](int code) { status = code; };
    req.body_sink = [&body](std::string_view chunk) -> global::Error {
      const std::size_t room = kHookFetchBodyMax - body.size();
      body.append(chunk.substr(0, room));
      if (chunk.size() >= room) return kErrFetchBodyFull;
      return {};
    };
    // A fetch ends with its run: a script cannot hold its engine past the
    // run's limit by waiting on a slow peer.
    if (run) req.should_abort = [run] { return run->Past(); };
    auto resp = httpclient::StdHTTPClient(o).Send(std::move(req));
    if (!resp.ok()) {
      if (!resp.error().Is(kErrFetchBodyFull)) return resp.error();
      return Value(Map{{"status", static_cast<std::int64_t>(status)}, {"body", std::move(body)}});
    }
    if (status == 0) status = resp->status_code;
    return Value(Map{{"status", static_cast<std::int64_t>(status)}, {"body", std::move(body)}});
  };
  if (auto err = ctx.SetFunction("__http_fetch", std::move(fetch))) {
    return global::Errorf("chat hooks: inject fetch: %w", err);
  }
  std::vector<std::pair<std::string, userscripts::HostFunction>> storage;
  storage.emplace_back("get", [&st, script](const std::vector<Value>& a) -> global::Result<Value> {
    const std::string key = TextArg(a, 0);
    if (key.empty()) return global::Error::New("get requires (key)");
    auto v = st.GetValue(script, key);
    if (!v.ok()) return v.error();
    return OptionalText(std::move(*v));
  });
  storage.emplace_back("set", [&st, script](const std::vector<Value>& a) -> global::Result<Value> {
    const std::string key = TextArg(a, 0);
    if (key.empty() || a.size() < 2) return global::Error::New("set requires (key, value)");
    if (auto err = st.SetValue(script, key, TextArg(a, 1))) return err;
    return Value();
  });
  storage.emplace_back("del", [&st, script](const std::vector<Value>& a) -> global::Result<Value> {
    const std::string key = TextArg(a, 0);
    if (key.empty()) return global::Error::New("del requires (key)");
    if (auto err = st.DeleteValue(script, key)) return err;
    return Value();
  });
  for (auto& [name, fn] : storage) {
    if (auto err = ctx.SetFunction("__storage_" + name, std::move(fn))) {
      return global::Errorf("chat hooks: inject %s: %w", name, err);
    }
  }
  if (auto err = ctx.Eval(kPrelude)) return err;
  if (intercept) {
    const std::string sender = VarText(vars, "senderPubkey");
    std::vector<std::pair<std::string, userscripts::HostFunction>> ifns;
    auto mark = [&marks, server, sender](std::string_view kind, std::int64_t default_ttl) {
      return [&marks, server, sender, kind, default_ttl](const std::vector<Value>& a) -> global::Result<Value> {
        auto ttl = HookArgInt(a, 0);
        const std::int64_t seconds = ttl.ok() && *ttl > 0 ? *ttl : default_ttl;
        if (!marks.Set(server, sender, kind, std::chrono::seconds(seconds))) {
          return global::Error::New("too many marked senders on this server");
        }
        return Value(true);
      };
    };
    ifns.emplace_back("pending", mark(SenderMarks::kPending, 600));
    ifns.emplace_back("approve", mark(SenderMarks::kApproved, 86400));
    ifns.emplace_back("allowOnce", [&marks, server, sender](const std::vector<Value>&) -> global::Result<Value> {
      if (!marks.Set(server, sender, SenderMarks::kAllowOnce, std::chrono::seconds(3600))) {
        return global::Error::New("too many marked senders on this server");
      }
      return Value(true);
    });
    ifns.emplace_back("isPending", [&marks, server, sender](const std::vector<Value>&) -> global::Result<Value> {
      return Value(marks.Get(server, sender) == SenderMarks::kPending);
    });
    for (auto& [name, fn] : ifns) {
      if (auto err = ctx.SetFunction("__intercept_" + name, std::move(fn))) {
        return global::Errorf("chat intercept: inject %s: %w", name, err);
      }
    }
    if (auto err = ctx.Eval("globalThis.intercept = { pending: __intercept_pending, approve: __intercept_approve, "
                            "allowOnce: __intercept_allowOnce, isPending: __intercept_isPending };")) {
      return err;
    }
  }
  // The run's limit starts now, as the manager's does.
  if (run) {
    std::lock_guard lock(run->mu);
    run->deadline = clk::Default().Now() + run->limit;
  }
  return {};
}

global::Result<Value> HookRuntime::Run(const context::Context& c, const userscripts::Script& s,
                                       const std::string& event, Map payload, std::chrono::nanoseconds limit,
                                       bool call_handler, Variables extra) const {
  auto run = std::make_shared<RunState>();
  run->limit = limit;
  std::uint64_t token = 0;
  {
    std::lock_guard lock(runs_mu_);
    token = ++next_run_;
    runs_[token] = run;
  }
  Variables vars = std::move(extra);
  vars["event"] = Value(std::move(payload));
  vars["serverId"] = s.ServerID;
  vars["scriptId"] = s.ID;
  vars[std::string(kRunTokenVar)] = token;
  std::string body = s.Body;
  if (call_handler && s.Event == kAllHookEvents && IsHookEvent(event)) {
    const std::string handler = HookHandlerName(event);
    body += "\n;if (typeof " + handler + " === \"function\") { " + handler + "(event); }\n";
  }
  auto out = manager_->ExecuteBodyWithLanguageAndContext(c, s.Category, body, s.Language, s.UserID, vars, limit);
  {
    std::lock_guard lock(runs_mu_);
    runs_.erase(token);
  }
  return out;
}

void HookRuntime::Dispatch(const std::string& server, const std::string& event, Map payload) {
  payload["serverId"] = server;
  payload["event"] = event;
  auto rows = store_.Enabled(server, kHookCategory, event, kMaxHookRunsPerEvent);
  if (!rows.ok()) {
    log_.Errorf("hook dispatch %s/%s: %v", server, event, rows.error());
    return;
  }
  if (rows->empty()) return;
  auto shared = std::make_shared<const Map>(std::move(payload));
  for (userscripts::Script& s : *rows) {
    auto task = [this, s = std::move(s), event, shared] {
      auto out = Run(context::Background(), s, event, *shared, kHookRunLimit, true);
      if (!out.ok()) log_.Errorf("hook %q (%s) failed: %v", s.Name, s.Event, out.error());
    };
    if (!pool_->Submit(std::move(task))) {
      log_.Warnf("hook dispatch %s/%s: the run queue is full, a run was dropped", server, event);
    }
  }
}

global::Error HookRuntime::ProbeSetup(userscripts::ExecutionContext& ctx, const Variables& vars) const {
  if (auto err = ctx.SetGlobal("event", Value(Map{{"event", std::string("probe")}, {"test", true}}))) return err;
  if (auto err = ctx.SetGlobal("serverId", VarText(vars, "serverId"))) return err;
  if (auto err = ctx.SetGlobal("bot", Value())) return err;
  for (std::string_view name : kProbeNames) {
    if (auto err = ctx.SetFunction(std::string(name),
                                   [](const std::vector<Value>&) -> global::Result<Value> { return Value(); })) {
      return global::Errorf("chat hooks probe: inject %s: %w", name, err);
    }
  }
  return ctx.Eval(kPrelude);
}

global::Result<std::vector<HookCommandDecl>> HookRuntime::ProbeCommands(const std::string& server,
                                                                        const std::string& body) const {
  return ProbeCommandsIn(server, body, store_.Language());
}

global::Result<std::vector<HookCommandDecl>> HookRuntime::ProbeCommandsIn(const std::string& server,
                                                                          const std::string& body,
                                                                          const std::string& language) const {
  auto out = manager_->ExecuteBodyWithLanguageAndContext(context::Background(), std::string(kHookProbeCategory),
                                                         body + std::string(kProbeSuffix), language, 0,
                                                         {{"serverId", server}}, kHookProbeLimit);
  if (!out.ok()) return out.error();
  return ReadHookCommandDecls(*out, actions_.checks.is_permission);
}

global::Result<Script> HookRuntime::Save(const std::string& server, std::uint64_t id, HookSaveArgs args) const {
  args.Commands.clear();
  const std::string category = args.Category.empty() ? std::string(kHookCategory) : args.Category;
  if (category == kHookCategory && !args.Body.empty() && args.Body.size() <= kHookBodyMax) {
    std::string language = store_.Language();
    if (id != 0) {
      // An update keeps the script's engine, so it is probed with it.
      auto row = store_.Get(server, id);
      if (row.ok()) language = row->Language;
    }
    auto decls = ProbeCommandsIn(server, args.Body, language);
    if (!decls.ok()) return global::Errorf("script validation failed: %w", decls.error());
    args.Commands = EncodeHookCommands(*decls);
  }
  return store_.Save(server, id, std::move(args));
}

List HookRuntime::CommandSummaries(const std::string& server) const {
  List out;
  auto rows = store_.CommandScripts(server, "name ASC, id ASC");
  if (!rows.ok()) return out;
  for (const Script& s : *rows) {
    for (const HookCommandDecl& d : HookCommandsOf(s)) {
      out.push_back(Map{{"scriptId", s.ID}, {"scriptName", s.Name}, {"name", d.Name}, {"description", d.Description},
                        {"usage", d.Usage}, {"perm", d.Perm}, {"minRole", d.MinRole}});
    }
  }
  return out;
}

global::Result<Value> HookRuntime::RunCommand(const context::Context& c, const Script& s, Map event,
                                              const std::string& sender) const {
  Script run = s;
  run.Body += std::string(kCommandSuffix);
  return Run(c, run, "command", std::move(event), kHookRunLimit, false, {{"senderPubkey", sender}});
}

Map HookRuntime::Invoke(const std::string& server, const std::string& channel, const std::string& name,
                        const std::vector<std::string>& args, const std::string& invoker) const {
  const std::string wanted = [&] {
    std::string n = Trim(name);
    for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return n;
  }();
  std::optional<Script> script;
  HookCommandDecl decl;
  if (auto rows = store_.CommandScripts(server, "id ASC"); rows.ok()) {
    for (const Script& s : *rows) {
      for (const HookCommandDecl& d : HookCommandsOf(s)) {
        if (d.Name == wanted) {
          script = s;
          decl = d;
          break;
        }
      }
      if (script) break;
    }
  }
  if (!script) return Refusal("unknown_command", "Unknown command: /" + name);
  // One window per member of the server, whichever command they invoke.
  std::string key = server;
  key += kHookSharedKeySep;
  key += invoker;
  if (!rate_.Allow(key, kHookCommandRateLimit, kHookCommandRateWindow)) {
    return Refusal("rate_limited", "You are sending commands too quickly — slow down.");
  }
  const db::DB& h = actions_.store;
  if (!h) return Refusal("forbidden", "You do not have permission to use commands in this server.");
  const HookChecks& checks = actions_.checks;
  auto may = [&](std::string_view perm) {
    return checks.member_may && checks.member_may(h, invoker, server, channel, perm);
  };
  if (!channel.empty() && !may("VIEW_CHANNEL")) {
    return Refusal("forbidden", "You do not have access to this channel.");
  }
  if (!may("USE_SLASH_COMMANDS")) {
    return Refusal("forbidden", "You do not have permission to use commands in this server.");
  }
  if (!decl.Perm.empty()) {
    if (checks.is_permission && checks.is_permission(decl.Perm) && !may(decl.Perm)) {
      Map out = Refusal("forbidden", "This command requires the " + decl.Perm + " permission.");
      out["perm"] = decl.Perm;
      return out;
    }
  }
  if (!decl.MinRole.empty() && !MemberHasRoleName(h, server, invoker, decl.MinRole)) {
    return Refusal("forbidden", "This command requires the " + decl.MinRole + " role.");
  }
  List arg_list(args.begin(), args.end());
  Map event{{"event", std::string("command")},
            {"command", Map{{"name", decl.Name}, {"args", std::move(arg_list)}}},
            {"channelId", channel},
            {"senderPubkey", invoker}};
  auto out = RunCommand(context::Background(), *script, std::move(event), invoker);
  if (!out.ok()) return Refusal("script_error", out.error().Text());
  Map result{{"ok", true}, {"name", decl.Name}};
  const std::optional<Map> verdict = HookVerdictMap(*out);
  if (!verdict) return result;
  auto reply = verdict->find("reply");
  if (reply == verdict->end() || !reply->second.Is<std::string>() || Trim(reply->second.As<std::string>()).empty()) {
    return result;
  }
  auto w = verdict->find("whisper");
  const bool whisper = w != verdict->end() && w->second == Value(true);
  if (!actions_.send_system_message) {
    result["replyError"] = std::string("the system bot cannot post here");
    return result;
  }
  auto sent = actions_.send_system_message(server, channel, reply->second.As<std::string>(), 0,
                                           whisper ? invoker : std::string());
  if (!sent.ok()) {
    log_.Errorf("hook command /%s reply failed: %v", decl.Name, sent.error());
    result["replyError"] = sent.error().Text();
    return result;
  }
  result["replied"] = true;
  result["whispered"] = whisper;
  return result;
}

Map HookRuntime::TestCommand(const context::Context& c, const Script& s, const std::string& name,
                             const std::vector<std::string>& args) const {
  List arg_list(args.begin(), args.end());
  Map event{{"event", std::string("command")},
            {"command", Map{{"name", name}, {"args", std::move(arg_list)}}},
            {"test", true},
            {"channelId", std::string()},
            {"senderPubkey", std::string(kHookTestSender)}};
  auto out = RunCommand(c, s, std::move(event), std::string(kHookTestSender));
  if (!out.ok()) return Map{{"ok", false}, {"error", out.error().Text()}};
  Map answer{{"ok", true}};
  if (auto v = HookVerdictMap(*out)) {
    answer["result"] = Value(std::move(*v));
  } else if (!out->IsNone()) {
    answer["result"] = *out;
  }
  return answer;
}

bool HookRuntime::Spawn(std::function<void()> task) { return pool_->Submit(std::move(task)); }

InterceptVerdict HookRuntime::Intercept(const std::string& server, const std::string& channel,
                                        const std::string& sender, const std::string& text) const {
  const std::string mark = marks_.Get(server, sender);
  if (mark == SenderMarks::kApproved) return {};
  if (mark == SenderMarks::kAllowOnce && marks_.ConsumeAllowOnce(server, sender)) return {};
  auto rows = store_.Interceptors(server, kMaxInterceptorRuns);
  if (!rows.ok() || rows->empty()) return {};
  const bool pending = !marks_.Get(server, sender).empty();
  Map payload{{"event", std::string(kInterceptEvent)}, {"serverId", server}, {"channelId", channel},
              {"senderPubkey", sender}, {"text", text}, {"pending", pending}};
  for (userscripts::Script s : *rows) {
    if (s.Category == kHookCategory) {
      // A unified script screens through its intercept function, in the
      // interceptor runtime.
      s.Body += "\n;(typeof intercept === 'function' ? JSON.stringify(intercept(event)) : undefined);";
      s.Category = std::string(kInterceptCategory);
    }
    auto out = Run(context::Background(), s, std::string(kInterceptEvent), payload, kInterceptRunLimit, false,
                   {{"senderPubkey", sender}});
    if (!out.ok()) {
      log_.Errorf("interceptor %q failed (failing open): %v", s.Name, out.error());
      continue;
    }
    Map verdict;
    if (out->Is<Map>()) {
      verdict = out->As<Map>();
    } else if (out->Is<std::string>()) {
      if (auto v = json::Parse(out->As<std::string>()); v.ok() && v->is_object()) {
        Value parsed = userscripts::FromJSONValue(*v);
        if (parsed.Is<Map>()) verdict = parsed.As<Map>();
      }
    }
    auto block = verdict.find("block");
    if (block == verdict.end() || block->second != Value(true)) continue;
    auto text_of = [&](const char* key) {
      auto it = verdict.find(key);
      return it != verdict.end() && it->second.Is<std::string>() ? it->second.As<std::string>() : std::string();
    };
    InterceptVerdict v{.blocked = true, .reason = text_of("reason")};
    const std::string whisper = text_of("whisper");
    const std::string said = whisper.empty() ? v.reason : whisper;
    if (!said.empty() && actions_.send_system_message) {
      if (auto sent = actions_.send_system_message(server, channel, said, 0, sender); !sent.ok()) {
        log_.Errorf("interceptor %q whisper failed: %v", s.Name, sent.error());
      }
    }
    return v;
  }
  return {};
}

Map HookRuntime::Test(const context::Context& c, const std::string& server, std::uint64_t id, std::string event,
                      bool route) const {
  auto s = store_.Get(server, id);
  if (!s.ok()) {
    return Map{{"ok", false}, {"error", s.error().Is(kErrHookNotFound) ? std::string("hook not found")
                                                                         : s.error().Text()}};
  }
  if (event.empty()) event = s->Event;
  bool known = false;
  if (s->Category == kInterceptCategory) {
    known = event == kInterceptEvent;
  } else {
    known = IsHookEvent(event) || s->Event == kAllHookEvents || (!route && event == kAllHookEvents);
  }
  if (!known) return Map{{"ok", false}, {"error", std::string("unknown event")}};
  Map payload{{"event", event}, {"test", true}, {"serverId", server}};
  const auto limit = s->Category == kInterceptCategory ? std::chrono::nanoseconds(kInterceptRunLimit)
                                                       : std::chrono::nanoseconds(kHookRunLimit);
  auto out = Run(c, *s, event, std::move(payload), limit, false, {{"senderPubkey", "ed25519_hooktest"}});
  if (!out.ok()) return Map{{"ok", false}, {"error", out.error().Text()}};
  Map answer{{"ok", true}};
  if (!out->IsNone()) answer["result"] = *out;
  return answer;
}

}  // namespace chat::hooks
