// The "agent_tool" recipe with its host functions, the plugin tool that
// makes one instance per call, and the start-up load of the installed
// plugins.

#include "apps/agents/plugin_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "apps/agents/agent_kv.hpp"
#include "apps/agents/exchange/ta_core.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/settings.hpp"
#include "datasrc/core/connection.hpp"
#include "enc/enc.hpp"
#include "files/confined.hpp"
#include "global/format.hpp"
#include "pluginmgr/recipes.hpp"
#include "pluginmgr/types/command.hpp"
#include "pluginmgr/types/plugin_info.hpp"
#include "ws/ws.hpp"

namespace agents {

namespace ptypes = pluginmgr::types;
using internal::Log;
using pluginmgr::HostFunction;
using wasm::plugin::Blocks;
using wasm::plugin::CallScope;

// ---- desktop notifications ----

void DesktopNotifier::SetSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void DesktopNotifier::Notify(std::uint64_t user, const std::string& title, const std::string& message,
                             const std::string& session) const {
  const json::Value data = {{"title", title}, {"message", message}, {"sessionID", session}};
  if (auto err = ws::UserMsg{.UserIDs = {user}, .Event = "show-desktop-notification", .Data = data}.Send())
    Log().Warnf("desktop notification for user %d: %v", user, err);
  Sink sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (sink) sink(user, "desktop_notification", data);
}

namespace {

// ---- host function helpers ----

// The answer's offset, 0 when it cannot be written.
std::int64_t WriteOut(Blocks& mem, std::string_view bytes) {
  auto off = mem.Write(bytes);
  return off.ok() ? static_cast<std::int64_t>(*off) : 0;
}

// {"error": message} in plugin memory; 0 when that cannot be written.
std::int64_t WriteHostError(Blocks& mem, const std::string& message) {
  return WriteOut(mem, json::Dump(json::Value{{"error", message}}));
}

global::Result<std::string> ReadIn(const Blocks& mem, std::int64_t arg) {
  if (arg <= 0) return global::Error::New("no input block");
  return mem.Read(static_cast<std::uint64_t>(arg));
}

// The input as a JSON object, or none.
std::optional<json::Value> ReadObject(const Blocks& mem, std::int64_t arg) {
  auto in = ReadIn(mem, arg);
  if (!in.ok()) return std::nullopt;
  auto v = json::Parse(*in);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return std::move(*v);
}

HostFunction Raw(std::string name, wasm::plugin::RawUserFn fn) {
  return HostFunction{.name = std::move(name), .fn = nullptr, .raw = std::move(fn)};
}

// A function of a description probe: answers 0 (nothing) for every input.
HostFunction Silent(std::string name) {
  return Raw(std::move(name), [](const CallScope&, Blocks&, std::int64_t) -> std::int64_t { return 0; });
}

// The same for functions that answer an error object.
HostFunction Refusing(std::string name) {
  return Raw(name, [name](const CallScope&, Blocks& mem, std::int64_t) -> std::int64_t {
    return WriteHostError(mem, name + ": not available while the tool is described");
  });
}

// The workspace root opened as a confined handle; an empty path is refused
// (never the process's working directory).
global::Result<files::UniqueFd> OpenRoot(const std::string& root) {
  if (root.empty()) return global::Error::New("no workspace");
  return files::OpenDirectory(root);
}

HostFunction KVGetFn(db::DB store, std::uint64_t user) {
  return Raw("kv_get", [store, user](const CallScope&, Blocks& mem, std::int64_t arg) -> std::int64_t {
    auto key = ReadIn(mem, arg);
    if (!key.ok()) {
      Log().Errorf("kv_get read: %v", key.error());
      return 0;
    }
    auto v = KVGet(store, user, *key);
    if (!v.ok()) {
      Log().Errorf("kv_get: %v", v.error());
      return 0;
    }
    if (!v->has_value()) return 0;
    return WriteOut(mem, **v);
  });
}

HostFunction KVSetFn(db::DB store, std::uint64_t user) {
  return Raw("kv_set", [store, user](const CallScope&, Blocks& mem, std::int64_t arg) -> std::int64_t {
    auto in = ReadObject(mem, arg);
    if (!in) return 0;
    const std::string key = json::StringOr(*in, "key");
    if (key.empty()) return 0;
    if (auto err = KVSet(store, user, key, json::StringOr(*in, "value"))) Log().Errorf("kv_set: %v", err);
    return 0;
  });
}

HostFunction NotifyFn(std::shared_ptr<DesktopNotifier> notifier, std::uint64_t user, std::string session) {
  return Raw("notify", [notifier, user, session](const CallScope&, Blocks& mem, std::int64_t arg) -> std::int64_t {
    auto in = ReadObject(mem, arg);
    if (!in || !notifier || user == 0) return 0;
    notifier->Notify(user, json::StringOr(*in, "title"), json::StringOr(*in, "message"), session);
    return 0;
  });
}

HostFunction FsReadFn(std::string root) {
  return Raw("fs_read", [root](const CallScope&, Blocks& mem, std::int64_t arg) -> std::int64_t {
    auto dir = OpenRoot(root);
    if (!dir.ok()) {
      Log().Errorf("fs_read root: %v", dir.error());
      return 0;
    }
    auto path = ReadIn(mem, arg);
    if (!path.ok()) return 0;
    auto rel = WorkspaceRelative(root, *path);
    if (!rel.ok()) return 0;
    auto fd = files::OpenBeneath(dir->Get(), *rel, O_RDONLY);
    if (!fd.ok()) return 0;
    std::string out;
    out.resize(kPluginFsReadMax);
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd->Get(), out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return 0;
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return WriteOut(mem, out);
  });
}

HostFunction FsWriteFn(std::string root) {
  return Raw("fs_write", [root](const CallScope&, Blocks& mem, std::int64_t arg) -> std::int64_t {
    auto in = ReadObject(mem, arg);
    if (!in) return 0;
    const std::string path = json::StringOr(*in, "path");
    if (path.empty()) return 0;
    auto rel = WorkspaceRelative(root, path);
    if (!rel.ok() || *rel == ".") return 0;
    auto dir = OpenRoot(root);
    if (!dir.ok()) {
      Log().Errorf("fs_write root: %v", dir.error());
      return 0;
    }
    const std::string parent = std::filesystem::path(*rel).parent_path().string();
    if (!parent.empty()) {
      auto made = files::MkdirAllBeneath(dir->Get(), parent, 0755);
      if (!made.ok()) return 0;
    }
    auto fd = files::OpenBeneath(dir->Get(), *rel, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!fd.ok()) return 0;
    const std::string content = json::StringOr(*in, "content");
    std::size_t put = 0;
    while (put < content.size()) {
      const ssize_t n = ::write(fd->Get(), content.data() + put, content.size() - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Log().Errorf("fs_write %s: %s", *rel, std::string(std::strerror(errno)));
        return 0;
      }
      put += static_cast<std::size_t>(n);
    }
    return 0;
  });
}

HostFunction FsListFn(std::string root) {
  return Raw("fs_list", [root](const CallScope&, Blocks& mem, std::int64_t) -> std::int64_t {
    auto dir = OpenRoot(root);
    if (!dir.ok()) return 0;
    // fdopendir takes the descriptor it is given: hand it a copy.
    const int copy = ::fcntl(dir->Get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return 0;
    DIR* d = ::fdopendir(copy);
    if (d == nullptr) {
      ::close(copy);
      return 0;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return WriteOut(mem, json::Dump(json::Value(names)));
  });
}

HostFunction MarketDataFn(db::DB main, std::uint64_t user) {
  return Raw("market_data", [main, user](const CallScope&, Blocks& mem, std::int64_t arg) -> std::int64_t {
    auto raw = ReadIn(mem, arg);
    if (!raw.ok()) return WriteHostError(mem, global::Sprintf("market_data: failed to read input: %v", raw.error()));
    auto in = json::Parse(*raw);
    if (!in.ok() || !in->is_object() || json::StringOr(*in, "market").empty())
      return WriteHostError(mem, "market_data: market symbol is required");
    const std::uint64_t asked = json::ValueOr<std::uint64_t>(*in, "connectionId", 0);
    // The bound user's own exchange connection: the one named, else the first.
    using datasrc::core::Connection;
    auto conns = asked != 0 ? main.Find<Connection>("id = ? AND user_id = ?", {asked, user})
                            : main.Find<Connection>("user_id = ? AND category IN ('cex', 'dex')", {user},
                                                    {.order = "\"id\" ASC"});
    if (!conns.ok())
      return WriteHostError(mem, global::Sprintf("market_data: failed to resolve exchange connection: %v", conns.error()));
    if (conns->empty()) {
      if (asked != 0) return WriteHostError(mem, global::Sprintf("market_data: connection %d not found", asked));
      return WriteHostError(mem, "market_data: no exchange connection configured");
    }
    std::string timeframe = json::StringOr(*in, "timeframe");
    if (timeframe.empty()) timeframe = "1h";
    auto got = exchange::TAFetchCandles(user, conns->front().ID, json::StringOr(*in, "market"),
                                        json::StringOr(*in, "assetType"), "", timeframe, 1);
    if (!got.ok()) return WriteHostError(mem, global::Sprintf("market_data: %v", got.error()));
    if (got->Candles.empty()) return WriteHostError(mem, "market_data: no data returned");
    auto candle = json::Parse(got->Candles.back().ToJSON());
    if (!candle.ok()) return WriteHostError(mem, global::Sprintf("market_data: %v", candle.error()));
    json::Value out = {{"openTime", (*candle)["openTime"]}, {"open", (*candle)["open"]},
                       {"high", (*candle)["high"]},         {"low", (*candle)["low"]},
                       {"close", (*candle)["close"]},       {"volume", (*candle)["vol"]}};
    if (got->Candles.back().IsClosed) out["isClosed"] = true;
    return WriteOut(mem, json::Dump(out));
  });
}

// The plaintext of one configuration field of the user's own connection.
global::Result<std::string> ConnectionSecret(const db::DB& main, std::uint64_t user, std::uint64_t id,
                                             const std::string& field) {
  auto conn = main.First<datasrc::core::Connection>("id = ? AND user_id = ?", {id, user});
  if (!conn.ok()) {
    if (conn.error().Is(global::errs::kNotFound)) return global::Errorf("connection %d not found", id);
    return conn.error();
  }
  const json::Value& cfg = conn->Configuration;
  if (!cfg.is_object() || !cfg.contains(field) || !cfg[field].is_string() || cfg[field].get<std::string>().empty())
    return global::Errorf("connection %d has no field %q", id, field);
  return enc::ForUser(user)->Decrypt(cfg[field].get<std::string>());
}

HostFunction SecretGetFn(db::DB main, std::uint64_t user, std::vector<ptypes::SecretGrant> grants) {
  return Raw("secret_get", [main, user, grants](const CallScope&, Blocks& mem, std::int64_t arg) -> std::int64_t {
    auto raw = ReadIn(mem, arg);
    if (!raw.ok()) return WriteHostError(mem, global::Sprintf("secret_get: failed to read input: %v", raw.error()));
    auto in = json::Parse(*raw);
    if (!in.ok() || !in->is_object() || json::StringOr(*in, "field").empty())
      return WriteHostError(mem, "secret_get: connectionId and field are required");
    const std::uint64_t id = json::ValueOr<std::uint64_t>(*in, "connectionId", 0);
    const std::string field = json::StringOr(*in, "field");
    const bool granted = std::any_of(grants.begin(), grants.end(), [&](const ptypes::SecretGrant& g) {
      return g.ConnectionID == id && g.Field == field;
    });
    if (!granted)
      return WriteHostError(mem, global::Sprintf("secret_get: no grant for connection %d field %q", id, field));
    if (user == 0) return WriteHostError(mem, global::Sprintf("secret_get: connection %d not found", id));
    auto v = ConnectionSecret(main, user, id, field);
    if (!v.ok()) return WriteHostError(mem, global::Sprintf("secret_get: %v", v.error()));
    return WriteOut(mem, json::Dump(json::Value{{"value", *v}}));
  });
}

// A dependency stored as an unsigned or a floating-point number.
std::uint64_t UserDependency(const ptypes::RecipeContext& ctx) {
  auto [v, found] = ctx.GetDependency(std::string(kDepUserID));
  if (!found) return 0;
  if (const auto* u = std::any_cast<std::uint64_t>(&v)) return *u;
  if (const auto* d = std::any_cast<double>(&v)) return *d > 0 ? static_cast<std::uint64_t>(*d) : 0;
  if (const auto* i = std::any_cast<std::int64_t>(&v)) return *i > 0 ? static_cast<std::uint64_t>(*i) : 0;
  return 0;
}

}  // namespace

global::Result<std::string> WorkspaceRelative(const std::string& root, const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = path;
  if (path.empty() || path.front() != '/') p = fs::path(root) / path;
  const fs::path rel = p.lexically_normal().lexically_relative(fs::path(root).lexically_normal());
  const std::string s = rel.string();
  if (s.empty() || s == ".." || s.rfind("../", 0) == 0) return global::Error::New("path escapes the workspace root");
  return s;
}

global::Result<std::vector<HostFunction>> AgentToolHostFunctions(const AgentToolHostDeps& deps,
                                                                 const ptypes::RecipeContext& ctx,
                                                                 const ptypes::PluginInfo& record) {
  const bool market = record.Resources.MarketData;
  const bool secrets = !record.Resources.SecretGrants.empty();
  std::vector<HostFunction> fns;
  if (ctx.IsMetaCall) {
    for (const char* n : {"kv_get", "kv_set", "notify", "fs_read", "fs_write", "fs_list"}) fns.push_back(Silent(n));
    if (market) fns.push_back(Refusing("market_data"));
    if (secrets) fns.push_back(Refusing("secret_get"));
    return fns;
  }
  const std::uint64_t user = UserDependency(ctx);
  const std::string root = ctx.GetDependencyAs<std::string>(std::string(kDepWorkspacePath)).first;
  const std::string session = ctx.GetDependencyAs<std::string>(std::string(kDepSessionID)).first;
  fns.push_back(KVGetFn(deps.store, user));
  fns.push_back(KVSetFn(deps.store, user));
  fns.push_back(NotifyFn(deps.notifier, user, session));
  fns.push_back(FsReadFn(root));
  fns.push_back(FsWriteFn(root));
  fns.push_back(FsListFn(root));
  if (market) fns.push_back(MarketDataFn(deps.main, user));
  if (secrets) fns.push_back(SecretGetFn(deps.main, user, record.Resources.SecretGrants));
  return fns;
}

pluginmgr::types::PluginRecipe AgentToolRecipe(const std::string& app_id, AgentToolHostDeps deps) {
  return {.AppID = app_id,
          .Category = std::string(kAgentToolCategory),
          .Description = "Agent tools: sandboxed WASM tools callable in agent runs",
          .HostFuncFactory = [deps = std::move(deps)](const ptypes::RecipeContext& ctx,
                                                      const ptypes::PluginInfo& record) {
            return AgentToolHostFunctions(deps, ctx, record);
          },
          .CacheKeyTemplate = "%s_%d_%s",
          .Dependencies = {std::string(kDepUserID), std::string(kDepWorkspacePath)}};
}

global::Error RegisterAgentToolRecipe(const std::string& app_id, AgentToolHostDeps deps) {
  return pluginmgr::GlobalRecipes().RegisterRecipe(AgentToolRecipe(app_id, std::move(deps)));
}

global::Result<agentcore::ToolResult> PluginTool::Execute(const context::Context& c,
                                                          const agentcore::ToolRequest& req) const {
  auto rctx = ptypes::NewRecipeContext("agent_run")
                  .WithDependency(std::string(kDepUserID), req.UserID)
                  .WithDependency(std::string(kDepWorkspacePath), req.WorkspacePath)
                  .WithDependency(std::string(kDepSessionID), req.SessionID);
  auto inst = source_(c, plugin_id_, rctx, timeout_);
  if (!inst.ok()) return agentcore::ToolResult{.Text = global::Sprintf("agent tool: %v", inst.error()), .IsError = true};
  json::Value args = json::Value::object();
  if (!req.Args.empty()) {
    auto parsed = json::Parse(req.Args);
    if (parsed.ok()) args = std::move(*parsed);
  }
  ptypes::Response r = (*inst)->HandleCommand(c, {.Name = "call", .Params = json::Value{{"args", std::move(args)}}});
  (void)(*inst)->Shutdown();
  if (!r.Result) return agentcore::ToolResult{.Text = r.Error, .IsError = true};
  return agentcore::ToolResult{.Text = json::Dump(r.Data), .IsError = false};
}

global::Result<std::vector<agentcore::ToolPtr>> LoadAgentToolPlugins(const context::Context& c, const db::DB& main,
                                                                     const PluginInstanceSource& source,
                                                                     const agentcore::Registry& builtin) {
  auto rows = main.Find<ptypes::PluginInfo>("app_id = ? AND category = ? AND enabled = ?",
                                            {std::string(kAppID), std::string(kAgentToolCategory), true},
                                            {.order = "\"id\" ASC"});
  if (!rows.ok()) return rows.error();
  std::vector<agentcore::ToolPtr> out;
  std::set<std::string> taken;
  for (const auto& row : *rows) {
    auto inst = source(c, row.PluginID, ptypes::NewRecipeContext("agent_tool_spec").WithMetaCall(true),
                       kPluginToolTimeout);
    if (!inst.ok()) {
      Log().Warnf("agent_tool %s: description probe failed, skipping: %v", row.PluginID, inst.error());
      continue;
    }
    AgentToolSpec spec{.name = row.Name, .description = row.Description, .schema = std::string(kDefaultToolSchema)};
    if ((*inst)->FunctionExists("agent_tool_spec")) {
      auto answer = (*inst)->CallPluginFunction("agent_tool_spec", "");
      if (answer.ok()) {
        auto v = json::Parse(*answer);
        if (v.ok() && v->is_object()) {
          if (auto n = json::StringOr(*v, "name"); !n.empty()) spec.name = n;
          if (auto d = json::StringOr(*v, "description"); !d.empty()) spec.description = d;
          if (v->contains("schema") && !(*v)["schema"].is_null()) {
            const std::string s = json::Dump((*v)["schema"]);
            if (!s.empty() && s != "{}" && s != "\"\"") spec.schema = s;
          }
        }
      }
    }
    (void)(*inst)->Shutdown();
    if (spec.name.empty() || taken.count(spec.name) > 0 || builtin.Get(spec.name).second) {
      Log().Warnf("agent_tool %s: tool name %q is empty or taken, skipping", row.PluginID, spec.name);
      continue;
    }
    taken.insert(spec.name);
    out.push_back(std::make_shared<PluginTool>(source, row.PluginID, std::move(spec)));
  }
  return out;
}

}  // namespace agents
