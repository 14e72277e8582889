#include "datasrc/builtin/acp/acp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "accessctl/access.hpp"
#include "acpruntime/runtime.hpp"
#include "aiproviders/catalog/catalog.hpp"
#include "conf/config.hpp"
#include "datasrc/datasrc.hpp"
#include "datasrc/internal/log.hpp"
#include "datasrc/manager.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/rec.hpp"

extern char** environ;

namespace datasrc::builtin::acp {
namespace {

namespace fs = std::filesystem;

const char* const kNestedAgentVars[] = {
    "CLAUDECODE",
    "CLAUDE_PID",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_EXECPATH",
    "CLAUDE_CODE_SESSION_ID",
    "CLAUDE_CODE_SESSION_ATTENDED",
    "CLAUDE_CODE_CHILD_SESSION",
    "CLAUDE_CODE_MESSAGING_SOCKET",
    "CLAUDE_CODE_EMIT_SESSION_STATE_EVENTS",
    "CLAUDE_CODE_ENABLE_SDK_FILE_CHECKPOINTING",
};

const char* const kEnvError =
    "environment variables: expected NAME=value or a JSON object like {\"NAME\": \"value\"}";

bool Executable(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Directories matching <base>/<pattern dir>/*/<tail>, newest version first.
std::vector<std::string> VersionDirs(const std::string& base, const std::string& tail) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    std::string dir = (it->path() / tail).string();
    if (fs::is_directory(dir, ec)) out.push_back(dir);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return VersionKey(a) > VersionKey(b); });
  return out;
}

json::Value AgentJSON(const CatalogAgent& a) {
  json::Value j = json::Value::object();
  j["command"] = a.Command;
  if (!a.Args.empty()) j["args"] = a.Args;
  if (!a.Env.empty()) j["env"] = a.Env;
  if (a.Disabled) j["disabled"] = true;
  return j;
}

// The connection's "envJSON": an object of strings, or one NAME=value pair.
global::Result<std::map<std::string, std::string>> ConnEnvVars(const std::string& text) {
  std::map<std::string, std::string> out;
  try {
    auto j = json::Value::parse(text);
    if (j.is_object()) {
      for (auto& [k, v] : j.items()) {
        if (!v.is_string()) throw std::runtime_error("not a string");
        out[k] = v.get<std::string>();
      }
      return out;
    }
  } catch (const std::exception&) {
    out.clear();
  }
  auto eq = text.find('=');
  if (eq == std::string::npos) return global::Error::New(kEnvError);
  std::string name = Trim(text.substr(0, eq));
  if (name.empty() || name.find_first_of(" \t\"{}") != std::string::npos) return global::Error::New(kEnvError);
  out[name] = text.substr(eq + 1);
  return out;
}

bool SecretClass(const std::string& name) {
  std::string up = name;
  for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* s : {"KEY", "PASSWORD", "SECRET", "TOKEN"}) {
    std::string suffix = s;
    if (up.size() >= suffix.size() && up.compare(up.size() - suffix.size(), suffix.size(), suffix) == 0) return true;
  }
  return false;
}

global::Result<std::pair<std::string, CatalogAgent>> SelectedAgent(const json::Value& config) {
  std::string id;
  if (config.is_object()) {
    if (auto it = config.find("agent"); it != config.end() && it->is_string()) id = it->get<std::string>();
  }
  if (Trim(id).empty()) return global::Error::New("no coding agent selected \u2014 pick one in the connection settings");
  auto offered = LoadCatalog();
  if (!offered.ok()) return offered.error();
  auto it = offered->find(id);
  if (it == offered->end()) {
    return global::Errorf("coding agent %q is not offered on this server \u2014 edit the connection and pick one of: %s",
                          id, AgentChoices(*offered));
  }
  if (Trim(it->second.Command).empty()) {
    return global::Errorf(
        "coding agent %q has no command configured \u2014 ask your admin to fix its entry in Settings \u2192 Agents "
        "\u2192 \"ACP agents\"",
        id);
  }
  return std::pair<std::string, CatalogAgent>(id, it->second);
}

std::string Title(const std::string& id) {
  auto it = Catalog().find(id);
  return it != Catalog().end() ? it->second.title : "";
}

std::vector<std::string> ServerEnv() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

class DataSource final : public core::DataSource, public core::RuntimeHandleProvider {
 public:
  DataSource(core::Connection conn, std::shared_ptr<acpruntime::Handle> h, std::string id, std::string title)
      : conn_(std::move(conn)), handle_(std::move(h)), agent_id_(std::move(id)), title_(std::move(title)) {}

  std::vector<core::ConfigField> GetConfigFields() override { return acp::GetConfigFields(); }
  global::Result<std::vector<std::string>> GetFeatures() override { return std::vector<std::string>{"getModels"}; }
  core::Response HandleCommand(const context::Context& c, const core::Command& cmd) override {
    if (cmd.Name != "getModels") return pluginmgr::types::FailureResponse("unknown command: " + cmd.Name);
    return GetModels(c);
  }
  global::Error Shutdown() override { return handle_->Close(); }
  core::RuntimeHandles GetRuntimeHandles() override { return {{"__acp", handle_}}; }

 private:
  core::Response GetModels(const context::Context& c) {
    auto [ctx, cancel] = context::WithTimeout(c, std::chrono::seconds(90));
    auto info = handle_->Info(ctx);
    if (!info.ok()) {
      cancel();
      return pluginmgr::types::FailureResponse(info.error().Text());
    }
    auto models = handle_->Models(ctx);
    cancel();
    std::optional<acpclient::SessionModelState> state;
    if (!models.ok()) {
      Log().Warnf("listing the models of %s failed: %v", agent_id_, models.error());
    } else {
      state = *models;
    }
    std::string engine = agent_id_;
    for (const std::string& s : {title_, info->AgentInfo.Title, info->AgentInfo.Name}) {
      if (!Trim(s).empty()) {
        engine = Trim(s);
        break;
      }
    }
    aiproviders::catalog::GetModelsResponse list;
    if (state && !state->AvailableModels.empty()) {
      for (const auto& m : state->AvailableModels) {
        list.Models.push_back({.Name = handle_->ModelPrefix() + m.ModelID,
                               .DisplayName = engine + " \u00b7 " + m.Name,
                               .SupportsReasoning = false});
      }
    } else {
      list.Models.push_back({.Name = handle_->ModelPrefix() + "default", .DisplayName = engine, .SupportsReasoning = false});
    }
    auto data = json::Parse(rec::ToJSON(list));
    core::Response r{.Result = true, .Data = data.ok() ? std::move(*data) : json::Value()};
    r.CacheForSeconds = 3600;
    r.CacheFor = std::chrono::seconds(3600);
    return r;
  }

  core::Connection conn_;
  std::shared_ptr<acpruntime::Handle> handle_;
  std::string agent_id_, title_;
};

}  // namespace

std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

const global::Error ErrAdminOnly = global::Error::New(
    "running external coding agents on this server is limited to administrators \u2014 an admin can open it to "
    "everyone with the \"Allow non-admins to use ACP coding agents\" setting in Settings \u2192 Agents");

const std::map<std::string, CatalogAgent>& Catalog() {
  static const std::map<std::string, CatalogAgent> catalog = {
      {"claude-code", {.Command = "claude-agent-acp", .formerly = {"claude-code-acp"}, .title = "Claude Agent"}},
      {"gemini", {.Command = "gemini", .Args = {"--experimental-acp"}, .title = "Gemini CLI"}},
  };
  return catalog;
}

// The overrides' storage and the owner check of one server; tests replace
// them in theirs.
struct State {
  std::function<global::Result<std::string>()> read_agents = []() -> global::Result<std::string> {
    return conf::Instance(kAgentsAppID).Get(0, kAgentsSetting);
  };
  std::function<global::Error(const std::string&)> write_agents = [](const std::string& text) {
    return conf::Instance(kAgentsAppID).SetString(0, kAgentsSetting.name, text);
  };
  std::function<bool(std::uint64_t)> owner_allowed = [](std::uint64_t user_id) {
    return accessctl::UserIsAllowAll(user_id) || conf::Instance(kAgentsAppID).Get(0, kAllowNonAdmins);
  };
};

global::Installed<State> InstallState() { return global::Install<State>(); }

std::function<global::Result<std::string>()>& ReadAgentsSetting() { return global::SlotOf<State>().Get().read_agents; }

std::function<global::Error(const std::string&)>& WriteAgentsSetting() {
  return global::SlotOf<State>().Get().write_agents;
}

std::function<bool(std::uint64_t)>& OwnerAllowedFunc() { return global::SlotOf<State>().Get().owner_allowed; }

bool OwnerAllowed(std::uint64_t user_id) { return OwnerAllowedFunc()(user_id); }

std::int64_t VersionKey(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    std::string comp = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (comp.size() > 1 && comp[0] == 'v') {
      std::int64_t parts[3];
      int n = 0;
      bool ok = true;
      std::size_t p = 1;
      while (ok && p <= comp.size()) {
        auto dot = comp.find('.', p);
        std::string part = comp.substr(p, dot == std::string::npos ? std::string::npos : dot - p);
        if (n >= 3 || part.empty() || part.find_first_not_of("0123456789") != std::string::npos) {
          ok = false;
          break;
        }
        parts[n++] = std::stoll(part);
        if (dot == std::string::npos) break;
        p = dot + 1;
      }
      if (ok && n == 3) return parts[0] * 1000000 + parts[1] * 1000 + parts[2];
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return -1;
}

std::vector<std::string> FallbackBinDirs() {
  std::vector<std::string> dirs;
  if (auto v = Getenv("NPM_CONFIG_PREFIX"); !v.empty()) dirs.push_back(v + "/bin");
  if (auto v = Getenv("PNPM_HOME"); !v.empty()) dirs.push_back(v);
  if (auto v = Getenv("APPDATA"); !v.empty()) dirs.push_back(v + "/npm");
  if (auto home = Getenv("HOME"); !home.empty()) {
    for (const char* d : {".local/bin", ".npm-global/bin", ".volta/bin", ".bun/bin", ".yarn/bin", ".asdf/shims",
                          ".cargo/bin", "go/bin"}) {
      dirs.push_back(home + "/" + d);
    }
    for (auto& d : VersionDirs(home + "/.nvm/versions/node", "bin")) dirs.push_back(d);
    for (auto& d : VersionDirs(home + "/.local/share/fnm/node-versions", "installation/bin")) dirs.push_back(d);
  }
  dirs.push_back("/usr/local/bin");
  dirs.push_back("/opt/homebrew/bin");
  return dirs;
}

std::pair<std::string, bool> ResolveCommand(const std::string& name) {
  if (name.empty()) return {"", false};
  auto absolute = [](const std::string& p) {
    std::error_code ec;
    auto a = fs::absolute(p, ec);
    return ec ? p : a.string();
  };
  if (name.find('/') != std::string::npos) {
    if (Executable(name)) return {absolute(name), true};
  } else {
    std::string path = Getenv("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
      auto colon = path.find(':', start);
      std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // An empty element or a relative directory would search the working
      // directory: not taken.
      if (!dir.empty() && dir.front() == '/' && Executable(dir + "/" + name)) return {dir + "/" + name, true};
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) return {"", false};
  for (const auto& dir : FallbackBinDirs()) {
    std::string p = dir + "/" + name;
    if (Executable(p)) return {p, true};
  }
  return {"", false};
}

CatalogAgent AgentFromJSON(const json::Value& j) {
  CatalogAgent a;
  if (!j.is_object()) throw std::runtime_error("agent entry: want an object");
  if (auto it = j.find("command"); it != j.end() && !it->is_null()) a.Command = it->get<std::string>();
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) a.Args = it->get<std::vector<std::string>>();
  if (auto it = j.find("env"); it != j.end() && !it->is_null()) {
    a.Env = it->get<std::map<std::string, std::string>>();
  }
  if (auto it = j.find("disabled"); it != j.end() && !it->is_null()) a.Disabled = it->get<bool>();
  return a;
}

std::pair<std::string, bool> CatalogAgent::Resolve() const {
  if (auto r = ResolveCommand(Command); r.second) return r;
  for (const auto& f : formerly) {
    if (auto r = ResolveCommand(f); r.second) return r;
  }
  return {"", false};
}

global::Result<std::map<std::string, CatalogAgent>> Overrides() {
  auto text = ReadAgentsSetting()();
  if (!text.ok()) return text.error();
  std::map<std::string, CatalogAgent> out;
  if (Trim(*text).empty()) return out;
  try {
    auto j = json::Value::parse(*text);
    if (!j.is_object()) throw std::runtime_error("want a JSON object");
    for (auto& [id, v] : j.items()) out[id] = AgentFromJSON(v);
  } catch (const std::exception& e) {
    return global::Errorf("agents-app setting %q is not valid JSON: %w", kAgentsSetting.name,
                          global::Error::New(e.what()));
  }
  return out;
}

global::Error SaveOverrides(const std::map<std::string, CatalogAgent>& overrides) {
  json::Value j = json::Value::object();
  for (const auto& [id, a] : overrides) j[id] = AgentJSON(a);
  return WriteAgentsSetting()(j.dump());
}

global::Result<std::map<std::string, CatalogAgent>> LoadCatalog() {
  auto over = Overrides();
  if (!over.ok()) return over.error();
  auto out = Catalog();
  for (auto& [id, a] : *over) out[id] = a;
  for (auto it = out.begin(); it != out.end();) it = it->second.Disabled ? out.erase(it) : std::next(it);
  return out;
}

std::string AgentChoices(const std::map<std::string, CatalogAgent>& offered) {
  std::string out;
  for (const auto& [id, a] : offered) {
    if (!out.empty()) out += ", ";
    std::string t = Title(id);
    out += t.empty() ? id : global::Sprintf("%s (%s)", t, id);
  }
  return out;
}

global::Result<std::vector<std::string>> EnvFor(const CatalogAgent& agent, const json::Value& config,
                                                const std::vector<std::string>& server_env) {
  std::vector<std::string> env;
  for (const auto& e : server_env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = e.substr(0, eq);
    if (SecretClass(name)) continue;
    if (std::find(std::begin(kNestedAgentVars), std::end(kNestedAgentVars), name) != std::end(kNestedAgentVars)) continue;
    // The server's own configuration (database address, master secret)
    // stays with the server.
    if (name.rfind("KVT_", 0) == 0) continue;
    env.push_back(e);
  }
  std::map<std::string, std::string> vars = agent.Env;
  if (config.is_object()) {
    if (auto it = config.find("envJSON"); it != config.end() && it->is_string() && !Trim(it->get<std::string>()).empty()) {
      auto conn_vars = ConnEnvVars(it->get<std::string>());
      if (!conn_vars.ok()) return conn_vars.error();
      for (auto& [k, v] : *conn_vars) vars[k] = v;
    }
  }
  for (const auto& [k, v] : vars) env.push_back(k + "=" + v);
  return env;
}

std::vector<std::string> WithPathDir(std::vector<std::string> env, const std::string& dir) {
  for (auto& e : env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string name = e.substr(0, eq);
    std::string up = name;
    for (auto& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (up != "PATH") continue;
    std::string value = e.substr(eq + 1);
    std::size_t start = 0;
    while (start <= value.size()) {
      auto colon = value.find(':', start);
      if (value.substr(start, colon == std::string::npos ? std::string::npos : colon - start) == dir) return env;
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    e = name + "=" + dir + ":" + value;
    return env;
  }
  env.push_back("PATH=" + dir);
  return env;
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < env.size(); ++i) last[env[i].substr(0, env[i].find('='))] = i;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (last[env[i].substr(0, env[i].find('='))] == i) out.push_back(env[i]);
  }
  return out;
}

std::vector<core::ConfigField> GetConfigFields() {
  core::ConfigField agent{.Name = "agent", .Label = "Coding agent", .Required = true};
  auto offered = LoadCatalog();
  if (!offered.ok() || offered->empty()) {
    agent.Type = "text";
    agent.Placeholder = "claude-code";
    agent.Description =
        "No coding agents are enabled right now. An admin adds or enables them in Settings \u2192 Agents \u2192 \"ACP "
        "agents\", e.g. `{\"claude-code\": {\"command\": \"claude-agent-acp\"}}`.";
  } else {
    agent.Type = "select";
    for (const auto& [id, a] : *offered) {
      std::string label = Title(id).empty() ? id : Title(id);
      if (!a.Resolve().second) label += " (not installed)";
      agent.Options.push_back({.Value = id, .Label = label});
    }
    if (agent.Options.size() == 1) agent.DefaultOption = agent.Options[0].Value;
    agent.Description =
        "Which coding agent this connection runs. The list is maintained by your admin in the agents settings.";
  }
  core::ConfigField env{
      .Name = "envJSON",
      .Label = "Environment variables",
      .Type = "password",
      .Required = false,
      .Encrypt = true,
      .Mask = true,
      .Placeholder = "ANTHROPIC_API_KEY=sk-ant-\u2026",
      .Description =
          "**Usually leave this empty.** Claude Agent and Gemini CLI pick up the login of the OS user Terminal runs "
          "as (for Claude: `claude /login` on this server). Variables whose names end in KEY, TOKEN, SECRET or "
          "PASSWORD are NOT inherited from Terminal's own environment \u2014 an agent that needs an API key (e.g. "
          "`ANTHROPIC_API_KEY`) gets it only from here. Format: one `NAME=value` pair, or a JSON object like "
          "{\"NAME\": \"value\"}.",
  };
  return {agent, env};
}

global::Result<core::DataSourcePtr> NewDataSource(const core::Connection& conn) {
  auto sel = SelectedAgent(conn.Configuration);
  if (!sel.ok()) return sel.error();
  auto& [id, agent] = *sel;
  if (!OwnerAllowed(conn.UserID)) return ErrAdminOnly;
  auto [path, found] = agent.Resolve();
  if (!found) {
    return global::Errorf(
        "coding agent %q: the command %q was not found on this server \u2014 install it (Claude Agent: npm install -g "
        "@agentclientprotocol/claude-agent-acp) or set its absolute path in Settings \u2192 Agents \u2192 \"ACP "
        "agents\"",
        id, agent.Command);
  }
  auto env = EnvFor(agent, conn.Configuration, ServerEnv());
  if (!env.ok()) return env.error();
  std::vector<std::string> child_env = DedupEnv(WithPathDir(*env, fs::path(path).parent_path().string()));
  acpruntime::Config cfg;
  cfg.Name = id;
  cfg.MountTools = true;
  cfg.Dial = [path = path, args = agent.Args, child_env](const std::vector<acpclient::Option>& opts) {
    return acpclient::Command(nullptr, path, args, child_env, opts);
  };
  auto handle = acpruntime::NewHandle(std::move(cfg));
  return core::DataSourcePtr(std::make_shared<DataSource>(conn, handle, id, Title(id)));
}

std::vector<conf::Setting> SettingDefinitions() {
  auto def = [](std::string_view key, const char* type, json::Value value, const char* label,
                const char* description) {
    conf::Setting s = conf::Define(std::string(key), type, std::move(value));
    s.Label = label;
    s.Category = "General";
    s.Description = description;
    s.AppID = kAgentsAppID;
    return s;
  };
  conf::Setting agents = def(kAgentsSetting.name, "string", "", "ACP agents",
                             "The coding agents this server may start, as a JSON object from agent ID to its launch "
                             "spec {\"command\", \"args\", \"env\"}; connections pick from it, users never enter "
                             "commands.");
  agents.Options["multiline"] = true;
  agents.Options["placeholder"] = R"({"claude-code": {"command": "claude-agent-acp"}})";
  return {agents, def(kAllowNonAdmins.name, "bool", false, "Allow non-admins to use ACP coding agents",
                      "Lets every user connect and run the coding agents installed on this server. Off: only "
                      "administrators may.")};
}

void DeclareSettings() { conf::Instance(kAgentsAppID).EnsureSettings(SettingDefinitions()); }

void Install() {
  // The lists below grow once per Services, however often start-up runs.
  if (!FirstFill("acp")) return;
  acpruntime::Register();
  StartupHooks().register_builtins.push_back(
      [](core::Registry& registry, const std::shared_ptr<datasrc::ratelimit::RateLimiter>&) {
        DeclareSettings();
        registry.RegisterBuiltIn(
            kService, NewDataSource, GetConfigFields,
            {.Service = kService,
             .Name = "ACP Agent",
             .Description = "External agent harnesses over the Agent Client Protocol \u2014 Claude Agent "
                            "(claude-agent-acp), Gemini CLI (--experimental-acp), Codex, Goose. The harness owns "
                            "the model loop; Terminal keeps the transcript, approvals, and fs governance.",
             .Category = "ai"});
      });
  DatasrcMounts().push_back([](web::RouteGroup& g) { RegisterAgentRoutes(g); });
  CheckServiceAccess() = [prev = CheckServiceAccess()](const std::string& service,
                                                        std::uint64_t user_id) -> global::Error {
    if (service == kService && !OwnerAllowed(user_id)) return ErrAdminOnly;
    return prev ? prev(service, user_id) : global::Error();
  };
}

}  // namespace datasrc::builtin::acp
