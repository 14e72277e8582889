// The MCP-server management tools over the sealed per-user list and the
// app's server manager. Nothing here logs: every failure is the tool's
// error result.

#include "apps/agents/mcp_manage.hpp"

#include <algorithm>
#include <map>

#include "accessctl/access.hpp"
#include "apps/agents/mcp/config.hpp"
#include "apps/agents/mcp_routes.hpp"
#include "apps/agents/plugin_tools.hpp"
#include "apps/agents/settings.hpp"
#include "conf/config.hpp"
#include "global/format.hpp"

namespace agents {

namespace {

using RunFn = std::function<std::pair<std::string, bool>(const context::Context&, std::uint64_t, const json::Value&)>;

// JSON strings with only what JSON requires escaped.
void AppendPlainString(std::string& out, std::string_view s) {
  const std::string valid = json::ValidUTF8(s);
  out.push_back('"');
  for (unsigned char ch : valid) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20) {
          out += global::Sprintf("\\u%04x", static_cast<int>(ch));
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  out.push_back('"');
}

class McpManageTool final : public agentcore::Tool, public agentcore::DefaultPolicyProvider {
 public:
  McpManageTool(std::string name, std::string desc, std::string schema, agentcore::PolicyMode policy, RunFn run)
      : name_(std::move(name)), desc_(std::move(desc)), schema_(std::move(schema)), policy_(std::move(policy)),
        run_(std::move(run)) {}
  std::string Description() const override { return desc_; }
  global::Result<agentcore::ToolResult> Execute(const context::Context& c,
                                                const agentcore::ToolRequest& req) const override {
    json::Value args = json::Value::object();
    if (!req.Args.empty()) {
      auto v = json::Parse(req.Args);
      if (!v.ok()) return agentcore::ToolResult{.Text = global::Sprintf("invalid arguments: %v", v.error()), .IsError = true};
      if (!v->is_null()) {
        if (!v->is_object())
          return agentcore::ToolResult{.Text = "invalid arguments: not a JSON object", .IsError = true};
        args = std::move(*v);
      }
    }
    auto [text, is_error] = run_(c, req.UserID, args);
    return agentcore::ToolResult{.Text = std::move(text), .IsError = is_error};
  }
  std::string InputSchema() const override { return schema_.empty() ? std::string(kDefaultToolSchema) : schema_; }
  bool IsConcurrencySafe() const override { return policy_ == "auto"; }
  std::string Name() const override { return name_; }
  agentcore::PolicyMode DefaultPolicy() const override { return policy_; }

 private:
  std::string name_, desc_, schema_;
  agentcore::PolicyMode policy_;
  RunFn run_;
};

std::pair<std::string, bool> Fail(std::string text) { return {std::move(text), true}; }
std::pair<std::string, bool> Ok(std::string text) { return {std::move(text), false}; }

RunFn Gated(RunFn fn) {
  return [fn = std::move(fn)](const context::Context& c, std::uint64_t user, const json::Value& args) {
    if (!ExtapiCanManage(user)) return Fail("Managing MCP servers requires an admin role.");
    return fn(c, user, args);
  };
}

std::string NameArg(const json::Value& args) {
  std::string n = json::StringOr(args, "name");
  const auto b = n.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return n.substr(b, n.find_last_not_of(" \t\r\n") - b + 1);
}

conf::Config& Cfg() { return conf::Instance(kAppID); }

json::Value Redacted(const std::map<std::string, std::string>& m) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : m) out[k] = "<redacted>";
  return out;
}

constexpr const char* kListDesc =
    "List the user's configured MCP (Model Context Protocol) servers with their live state "
    "(disabled/idle/connecting/connected/stale/dead), tool counts and call stats. Env and header VALUES are redacted "
    "— only key names are visible, tool results are logged. Read this before mcp_server_update to see a server's "
    "current shape.";
constexpr const char* kAddDesc =
    "Add an MCP server to the user's configuration. transport 'stdio' runs a local command (command required, spawns "
    "on the host); 'http' dials a streamable-HTTP endpoint (url required). env/headers attach credentials — values "
    "are write-only, mcp_servers_list redacts them. The server's tools mount on the user's NEXT run. Requires an "
    "admin role; the change asks for confirmation.";
constexpr const char* kUpdateDesc =
    "Update fields of one configured MCP server by name. Omitted fields stay unchanged; env/headers, when given, "
    "REPLACE the whole map (read mcp_servers_list first — values are redacted there, so pass full replacement maps "
    "only when the user stated them). The change applies on the user's next run. Requires an admin role; the change "
    "asks for confirmation.";
constexpr const char* kRemoveDesc =
    "Remove one configured MCP server by name. Its tools unmount on the user's next run; its child process (stdio) "
    "is reaped. Requires an admin role; the change asks for confirmation.";
constexpr const char* kRestartDesc =
    "Force-reconnect one configured MCP server now (connect + tools list, up to 30s) and report the fresh state. Use "
    "when a server shows state 'dead' or 'stale'. The fresh connection mounts on the NEXT run — the current run "
    "keeps its existing tool bindings. Requires an admin role; the change asks for confirmation.";

constexpr const char* kNameSchema =
    R"({"type":"object","properties":{"name":{"type":"string"}},"required":["name"]})";
constexpr const char* kAddSchema =
    R"({"type":"object","properties":{"name":{"type":"string","description":"stable identifier; used in tool names"},)"
    R"("transport":{"type":"string","enum":["stdio","http"]},)"
    R"("command":{"type":"string","description":"stdio: executable to run"},)"
    R"("args":{"type":"array","items":{"type":"string"}},)"
    R"("dir":{"type":"string","description":"stdio: working directory"},)"
    R"("env":{"type":"object","additionalProperties":{"type":"string"}},)"
    R"("url":{"type":"string","description":"http: streamable-HTTP endpoint"},)"
    R"("headers":{"type":"object","additionalProperties":{"type":"string"}},)"
    R"("enabled":{"type":"boolean","description":"default true"},)"
    R"("policy":{"type":"string","enum":["auto","ask","deny"],)"
    R"("description":"pipeline policy for this server's tools; default ask"}},"required":["name","transport"]})";
constexpr const char* kUpdateSchema =
    R"({"type":"object","properties":{"name":{"type":"string"},"transport":{"type":"string","enum":["stdio","http"]},)"
    R"("command":{"type":"string"},"args":{"type":"array","items":{"type":"string"}},"dir":{"type":"string"},)"
    R"("env":{"type":"object","additionalProperties":{"type":"string"},"description":"full replacement map"},)"
    R"("url":{"type":"string"},)"
    R"("headers":{"type":"object","additionalProperties":{"type":"string"},"description":"full replacement map"},)"
    R"("enabled":{"type":"boolean"},"policy":{"type":"string","enum":["auto","ask","deny"]}},"required":["name"]})";

}  // namespace

bool ExtapiCanManage(std::uint64_t user) { return user != 0 && accessctl::UserIsAllowAll(user); }

std::string MarshalToolJSON(const json::Value& v) {
  std::string out;
  json::AppendValueWith(out, v, {.text = &AppendPlainString});
  return out;
}

ArgRead ArgStringSlice(const json::Value& args, const std::string& key, std::vector<std::string>& out) {
  if (!args.contains(key)) return {};
  const json::Value& v = args[key];
  const auto fail = ArgRead{.present = true, .error = global::Sprintf("%q must be an array of strings", key)};
  if (!v.is_array()) return fail;
  std::vector<std::string> got;
  for (const auto& e : v) {
    if (!e.is_string()) return fail;
    got.push_back(e.get<std::string>());
  }
  out = std::move(got);
  return {.present = true};
}

ArgRead ArgStringMap(const json::Value& args, const std::string& key, std::map<std::string, std::string>& out) {
  if (!args.contains(key)) return {};
  const json::Value& v = args[key];
  if (!v.is_object()) return {.present = true, .error = global::Sprintf("%q must be an object with string values", key)};
  std::map<std::string, std::string> got;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string())
      return {.present = true,
              .error = global::Sprintf("%q must be an object with string values (key %q)", key, it.key())};
    got[it.key()] = it.value().get<std::string>();
  }
  out = std::move(got);
  return {.present = true};
}

ArgRead ArgBool(const json::Value& args, const std::string& key, bool& out) {
  if (!args.contains(key)) return {};
  if (!args[key].is_boolean()) return {.present = true, .error = global::Sprintf("%q must be a boolean", key)};
  out = args[key].get<bool>();
  return {.present = true};
}

std::string ApplyOptionalConfig(const json::Value& args, mcp::ServerConfig& cfg) {
  auto text = [&](const char* key) { return json::StringOr(args, key); };
  if (args.contains("transport")) {
    std::string t = text("transport");
    const auto b = t.find_first_not_of(" \t\r\n");
    cfg.Transport = b == std::string::npos ? std::string() : t.substr(b, t.find_last_not_of(" \t\r\n") - b + 1);
  }
  if (args.contains("command")) cfg.Command = text("command");
  if (auto r = ArgStringSlice(args, "args", cfg.Args); !r.error.empty()) return r.error;
  if (args.contains("dir")) cfg.Dir = text("dir");
  if (auto r = ArgStringMap(args, "env", cfg.Env); !r.error.empty()) return r.error;
  if (args.contains("url")) cfg.URL = text("url");
  if (auto r = ArgStringMap(args, "headers", cfg.Headers); !r.error.empty()) return r.error;
  if (auto r = ArgBool(args, "enabled", cfg.Enabled); !r.error.empty()) return r.error;
  if (args.contains("policy")) cfg.Policy = text("policy");
  return {};
}

std::vector<agentcore::ToolPtr> McpManageTools(std::shared_ptr<mcp::ServerManager> mgr) {
  auto invalidate = [mgr](std::uint64_t user, const std::string& name) {
    if (mgr) mgr->Invalidate(user, name);
  };
  RunFn list = [mgr](const context::Context&, std::uint64_t user, const json::Value&) {
    const auto configs = mcp::LoadUserConfigs(Cfg(), user);
    std::map<std::string, mcp::ServerStatus> status;
    if (mgr) {
      mgr->Warm(user, configs);
      for (auto& s : mgr->Status(user, configs)) status.emplace(s.name, std::move(s));
    }
    json::Value out = json::Value::array();
    for (const auto& c : configs) {
      json::Value row = {{"name", c.Name},        {"transport", c.Transport},   {"enabled", c.Enabled},
                         {"policy", c.Policy},    {"env", Redacted(c.Env)},     {"headers", Redacted(c.Headers)}};
      if (!c.Command.empty()) row["command"] = c.Command;
      if (!c.Args.empty()) row["args"] = c.Args;
      if (!c.Dir.empty()) row["dir"] = c.Dir;
      if (!c.URL.empty()) row["url"] = c.URL;
      if (auto it = status.find(c.Name); it != status.end()) {
        row["state"] = it->second.state;
        row["toolCount"] = it->second.toolCount;
        row["calls"] = it->second.calls;
        row["errors"] = it->second.errors;
        if (!it->second.lastError.empty()) row["lastError"] = it->second.lastError;
      }
      out.push_back(std::move(row));
    }
    return Ok(MarshalToolJSON(out));
  };
  RunFn add = [invalidate](const context::Context&, std::uint64_t user, const json::Value& args) {
    mcp::ServerConfig cfg{.Name = NameArg(args), .Enabled = true};
    {
      json::Value t = {{"name", json::StringOr(args, "transport")}};
      cfg.Transport = NameArg(t);
    }
    if (cfg.Name.empty() || cfg.Transport.empty()) return Fail(R"(arguments "name" and "transport" are required)");
    if (auto e = ApplyOptionalConfig(args, cfg); !e.empty()) return Fail(e);
    if (auto err = cfg.Validate()) return Fail(err.Text());
    auto configs = mcp::LoadUserConfigs(Cfg(), user);
    for (const auto& c : configs)
      if (c.Name == cfg.Name)
        return Fail(global::Sprintf("MCP server %q already exists — use mcp_server_update to change it.", cfg.Name));
    configs.push_back(cfg);
    if (auto err = mcp::SaveUserConfigs(Cfg(), user, configs)) return Fail(err.Text());
    invalidate(user, cfg.Name);
    return Ok(global::Sprintf("Added MCP server %q (%s, enabled=%v). Its tools mount on the user's next run.", cfg.Name,
                              cfg.Transport, cfg.Enabled));
  };
  RunFn update = [invalidate](const context::Context&, std::uint64_t user, const json::Value& args) {
    const std::string name = NameArg(args);
    if (name.empty()) return Fail(R"(argument "name" is required)");
    auto configs = mcp::LoadUserConfigs(Cfg(), user);
    auto it = std::find_if(configs.begin(), configs.end(), [&](const mcp::ServerConfig& c) { return c.Name == name; });
    if (it == configs.end()) return Fail(global::Sprintf("MCP server %q not found.", name));
    mcp::ServerConfig next = *it;
    if (auto e = ApplyOptionalConfig(args, next); !e.empty()) return Fail(e);
    next.Name = name;
    if (auto err = next.Validate()) return Fail(err.Text());
    *it = next;
    if (auto err = mcp::SaveUserConfigs(Cfg(), user, configs)) return Fail(err.Text());
    invalidate(user, name);
    return Ok(global::Sprintf("Updated MCP server %q. The change applies on the user's next run.", name));
  };
  RunFn remove = [invalidate](const context::Context&, std::uint64_t user, const json::Value& args) {
    const std::string name = NameArg(args);
    if (name.empty()) return Fail(R"(argument "name" is required)");
    auto configs = mcp::LoadUserConfigs(Cfg(), user);
    const auto before = configs.size();
    std::erase_if(configs, [&](const mcp::ServerConfig& c) { return c.Name == name; });
    if (configs.size() == before) return Fail(global::Sprintf("MCP server %q not found.", name));
    if (auto err = mcp::SaveUserConfigs(Cfg(), user, configs)) return Fail(err.Text());
    invalidate(user, name);
    return Ok(global::Sprintf("Removed MCP server %q. Its tools unmount on the user's next run.", name));
  };
  RunFn restart = [mgr](const context::Context& c, std::uint64_t user, const json::Value& args) {
    const std::string name = NameArg(args);
    if (name.empty()) return Fail(R"(argument "name" is required)");
    const auto configs = mcp::LoadUserConfigs(Cfg(), user);
    auto it = std::find_if(configs.begin(), configs.end(), [&](const mcp::ServerConfig& s) { return s.Name == name; });
    if (it == configs.end() || !mgr) return Fail(global::Sprintf("MCP server %q not found.", name));
    auto [ctx, cancel] = context::WithTimeout(c, kMCPRestartTimeout);
    auto [status, err] = mgr->Restart(ctx, user, *it);
    cancel();
    if (err) return Fail(global::Sprintf("Restarting MCP server %q failed: %v", name, err));
    return Ok(global::Sprintf(
        "Restarted MCP server %q: state=%s toolCount=%d. The current run keeps its existing bindings; the fresh "
        "connection mounts on the next run.",
        name, status.state, status.toolCount));
  };
  auto make = [](std::string name, std::string desc, std::string schema, std::string policy, RunFn run) {
    return std::make_shared<McpManageTool>(name, desc, schema, policy, std::move(run));
  };
  return {make("mcp_servers_list", kListDesc, std::string(kDefaultToolSchema), "auto", std::move(list)),
          make("mcp_server_add", kAddDesc, kAddSchema, "ask", Gated(std::move(add))),
          make("mcp_server_update", kUpdateDesc, kUpdateSchema, "ask", Gated(std::move(update))),
          make("mcp_server_remove", kRemoveDesc, kNameSchema, "ask", Gated(std::move(remove))),
          make("mcp_server_restart", kRestartDesc, kNameSchema, "ask", Gated(std::move(restart)))};
}

}  // namespace agents
