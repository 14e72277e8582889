// The "agent_tool" script runtime and the tools made from users' scripts.

#include "apps/agents/userscript_tools.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "apps/agents/agent_kv.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/plugin_tools.hpp"
#include "apps/agents/settings.hpp"
#include "apps/agents/tools/script_fetch.hpp"
#include "db/schema.hpp"
#include "files/confined.hpp"
#include "global/format.hpp"

namespace agents {

using internal::Log;
using userscripts::Value;

void AgentToolSpecMeta::Describe(rec::Record<AgentToolSpecMeta>& r) {
  r.Name("agents.AgentToolSpecMeta").Table("agent_tool_specs");
  r.Field("ScriptID", &AgentToolSpecMeta::ScriptID).Column("script_id").PrimaryKey();
  r.Field("UserID", &AgentToolSpecMeta::UserID).Column("user_id").Index("idx_agent_tool_specs_user");
  r.Field("Name", &AgentToolSpecMeta::Name).Column("name").Size(128);
  r.Field("Description", &AgentToolSpecMeta::Description).Column("description").Size(255).Default("''");
  r.Field("Schema", &AgentToolSpecMeta::Schema).Column("schema").Type("TEXT");
  r.Field("FsGrant", &AgentToolSpecMeta::FsGrant).Column("fs_grant").Size(8).Default("'none'");
  r.Field("Pure", &AgentToolSpecMeta::Pure).Column("pure");
  r.Field("Enabled", &AgentToolSpecMeta::Enabled).Column("enabled").Default("true");
}

global::Error MigrateAgentToolSpecs(const db::DB& h) { return db::Migrate(h, rec::Info<AgentToolSpecMeta>()); }

namespace {

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// A script argument as text: texts as they are, anything else as JSON.
std::string Text(const Value& v) { return v.Is<std::string>() ? v.As<std::string>() : userscripts::ToJSONText(v); }

std::string VarText(const userscripts::Variables& vars, const std::string& key) {
  auto it = vars.find(key);
  return it != vars.end() && it->second.Is<std::string>() ? it->second.As<std::string>() : std::string();
}

// The arguments as a JSON object value; anything missing or undecodable is {}.
Value ArgsOf(const userscripts::Variables& vars) {
  auto it = vars.find("args");
  if (it == vars.end() || it->second.IsNone()) return Value(userscripts::Map{});
  if (it->second.Is<std::string>()) {
    auto v = json::Parse(it->second.As<std::string>());
    if (!v.ok() || v->is_null()) return Value(userscripts::Map{});
    return userscripts::FromJSONValue(*v);
  }
  if (it->second.Is<json::Value>()) {
    if (it->second.As<json::Value>().is_null()) return Value(userscripts::Map{});
    return userscripts::FromJSONValue(it->second.As<json::Value>());
  }
  return it->second;
}

// A script's path beneath the workspace root: trimmed, "." for the root.
global::Result<std::string> ScriptPath(const std::string& root, const Value& arg) {
  return WorkspaceRelative(root, Trim(Text(arg)));
}

global::Error InjectFiles(userscripts::ExecutionContext& ctx, const std::string& root, bool writable) {
  auto dir = files::OpenDirectory(root);
  if (!dir.ok()) return global::Errorf("open fs root: %w", dir.error());
  auto fd = std::make_shared<files::UniqueFd>(std::move(*dir));
  ctx.OnDispose([fd] { fd->Reset(); });
  if (auto err = ctx.SetFunction("fsRead", [fd, root](const std::vector<Value>& a) -> global::Result<Value> {
        if (a.empty() || Trim(Text(a[0])).empty()) return global::Error::New("fsRead(path) requires a path");
        auto rel = ScriptPath(root, a[0]);
        if (!rel.ok()) return rel.error();
        auto f = files::OpenBeneath(fd->Get(), *rel, O_RDONLY);
        if (!f.ok()) return f.error();
        std::string out(kUserscriptReadMax, '\0');
        std::size_t got = 0;
        while (got < out.size()) {
          const ssize_t n = ::read(f->Get(), out.data() + got, out.size() - got);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return files::MakePathError("read", *rel, errno);
          if (n == 0) break;
          got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return Value(std::move(out));
      }))
    return global::Errorf("inject fsRead: %w", err);
  if (auto err = ctx.SetFunction("fsList", [fd, root](const std::vector<Value>& a) -> global::Result<Value> {
        auto rel = a.empty() || Trim(Text(a[0])).empty() ? global::Result<std::string>(".") : ScriptPath(root, a[0]);
        if (!rel.ok()) return rel.error();
        auto d = files::OpenBeneath(fd->Get(), *rel, O_RDONLY | O_DIRECTORY);
        if (!d.ok()) return d.error();
        DIR* listing = ::fdopendir(d->Get());
        if (listing == nullptr) return files::MakePathError("list", *rel, errno);
        (void)d->Release();  // closed with the listing
        userscripts::List names;
        while (dirent* e = ::readdir(listing)) {
          const std::string_view n = e->d_name;
          if (n != "." && n != "..") names.emplace_back(std::string(n));
        }
        ::closedir(listing);
        return Value(std::move(names));
      }))
    return global::Errorf("inject fsList: %w", err);
  if (!writable) return {};
  if (auto err = ctx.SetFunction("fsWrite", [fd, root](const std::vector<Value>& a) -> global::Result<Value> {
        if (a.size() < 2) return global::Error::New("fsWrite(path, content) requires two arguments");
        auto rel = ScriptPath(root, a[0]);
        if (!rel.ok()) return rel.error();
        auto f = files::OpenBeneath(fd->Get(), *rel, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!f.ok()) return f.error();
        const std::string content = Text(a[1]);
        std::size_t put = 0;
        while (put < content.size()) {
          const ssize_t n = ::write(f->Get(), content.data() + put, content.size() - put);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return files::MakePathError("write", *rel, errno);
          put += static_cast<std::size_t>(n);
        }
        return Value();
      }))
    return global::Errorf("inject fsWrite: %w", err);
  return {};
}

}  // namespace

global::Error AgentToolSetup(const ScriptToolDeps& deps, userscripts::ExecutionContext& ctx, std::uint64_t user,
                             const userscripts::Variables& vars) {
  const std::string session = VarText(vars, "sessionID");
  const std::string root = VarText(vars, "fsRoot");
  const std::string grant = VarText(vars, "fsGrant");
  if (auto err = ctx.SetGlobal("args", ArgsOf(vars))) return global::Errorf("inject args: %w", err);
  if (auto err = ctx.SetFunction("log", [user, session](const std::vector<Value>& a) -> global::Result<Value> {
        std::string line;
        for (const auto& v : a) {
          if (!line.empty()) line += ' ';
          line += Text(v);
        }
        Log().Infof("script user=%d session=%s: %s", user, session, line);
        return Value();
      }))
    return global::Errorf("inject log: %w", err);
  if (auto err = ctx.SetFunction("notify", [n = deps.notifier, user, session](
                                               const std::vector<Value>& a) -> global::Result<Value> {
        if (n) n->Notify(user, a.empty() ? "Agent script" : Text(a[0]), a.size() < 2 ? "" : Text(a[1]), session);
        return Value();
      }))
    return global::Errorf("inject notify: %w", err);
  if (auto err = ctx.SetFunction("kvGet", [h = deps.store, user](const std::vector<Value>& a) -> global::Result<Value> {
        if (a.empty()) return global::Error::New("kvGet(key) requires a key");
        auto v = KVGet(h, user, Text(a[0]));
        if (!v.ok()) return v.error();
        if (!v->has_value()) return Value();
        return Value(**v);
      }))
    return global::Errorf("inject kvGet: %w", err);
  if (auto err = ctx.SetFunction("kvSet", [h = deps.store, user](const std::vector<Value>& a) -> global::Result<Value> {
        if (a.size() < 2) return global::Error::New("kvSet(key, value) requires two arguments");
        if (auto err = KVSet(h, user, Text(a[0]), Text(a[1]))) return err;
        return Value();
      }))
    return global::Errorf("inject kvSet: %w", err);
  if (deps.fetch)
    if (auto err = tools::InjectScriptHTTPFetch(ctx, deps.fetch, user)) return err;
  if (grant == "read" || grant == "rw") {
    if (root.empty()) return global::Error::New("fs grant requires a session workspace");
    return InjectFiles(ctx, root, grant == "rw");
  }
  return {};
}

std::shared_ptr<userscripts::AppScriptManager> NewAgentScriptManager(const apps::BasicApp& app, ScriptToolDeps deps) {
  return userscripts::NewAppScriptManager(
      app, {userscripts::WithRuntime({.AppID = app.ID(),
                                      .Category = std::string(kAgentToolScriptCategory),
                                      .Language = std::string(userscripts::kIsolateLanguage),
                                      .Setup = [deps = std::move(deps)](userscripts::ExecutionContext& ctx,
                                                                        std::uint64_t user,
                                                                        const userscripts::Variables& vars) {
                                        return AgentToolSetup(deps, ctx, user, vars);
                                      }})});
}

global::Result<Value> CapUserscriptResult(const Value& v) {
  if (v.IsNone()) return v;
  const std::size_t n = userscripts::ToJSONText(v).size();
  if (n > kUserscriptResultCap)
    return global::Errorf("script result is %d bytes, cap %d — return a summary instead of raw data", n,
                          kUserscriptResultCap);
  return v;
}

UserscriptTool::UserscriptTool(std::shared_ptr<const userscripts::AppScriptManager> mgr, const AgentToolSpecMeta& spec)
    : mgr_(std::move(mgr)),
      script_(spec.ScriptID),
      owner_(spec.UserID),
      name_(spec.Name),
      desc_(Trim(spec.Description)),
      schema_(spec.Schema),
      grant_(spec.FsGrant) {
  if (desc_.empty()) desc_ = "userscript tool";
}

std::string UserscriptTool::InputSchema() const {
  return Trim(schema_).empty() ? std::string(kDefaultToolSchema) : schema_;
}

global::Result<agentcore::ToolResult> UserscriptTool::Execute(const context::Context& c,
                                                              const agentcore::ToolRequest& req) const {
  auto failed = [](const global::Error& err) {
    return agentcore::ToolResult{.Text = global::Sprintf("userscript failed: %v", err), .IsError = true};
  };
  if (req.UserID != owner_) return failed(global::Error::New("the tool belongs to another user"));
  const userscripts::Variables vars = {{"userID", Value(req.UserID)},        {"sessionID", Value(req.SessionID)},
                                       {"args", Value(req.Args)},            {"fsRoot", Value(req.WorkspacePath)},
                                       {"fsGrant", Value(grant_)}};
  auto v = mgr_->ExecuteWithContext(c, script_, req.UserID, vars, kUserscriptToolTimeout);
  if (!v.ok()) return failed(v.error());
  auto capped = CapUserscriptResult(*v);
  if (!capped.ok()) return failed(capped.error());
  if (capped->Is<std::string>()) return agentcore::ToolResult{.Text = capped->As<std::string>()};
  return agentcore::ToolResult{.Text = userscripts::ToJSONText(*capped)};
}

global::Result<std::vector<agentcore::ToolPtr>> LoadUserscriptTools(
    const db::DB& store, const std::shared_ptr<const userscripts::AppScriptManager>& mgr,
    const agentcore::Registry& builtin) {
  auto rows = store.Find<AgentToolSpecMeta>("enabled = ?", {true});
  if (!rows.ok()) return rows.error();
  std::vector<agentcore::ToolPtr> out;
  std::set<std::string> taken;
  for (const auto& row : *rows) {
    if (row.Name.empty() || taken.count(row.Name) > 0 || builtin.Get(row.Name).second) continue;
    taken.insert(row.Name);
    out.push_back(std::make_shared<UserscriptTool>(mgr, row));
  }
  return out;
}

}  // namespace agents
