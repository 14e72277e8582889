#include "mcp/manager.hpp"

#include <algorithm>
#include <mutex>

#include "conf/config.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "externalapi/manager.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "mcp/builder.hpp"
#include "mcp/internal/log.hpp"
#include "mcp/internal/transport.hpp"
#include "mcp/session.hpp"
#include "mcp/settings.hpp"

namespace mcp {

struct Registry {
  std::mutex mu;
  std::shared_ptr<Manager> manager;
  AppGate gate;
  std::function<std::string()> prefix;  // null: the setting
};

namespace {

Registry& Reg() { return global::SlotOf<Registry>().Get(); }

void SetupSettings() {
  conf::Setting s;
  s.Key = std::string(kToolPrefixKey.name);
  s.Label = "Tool Prefix";
  s.Category = "MCP";
  s.Type = conf::kTypeString;
  s.Value = "";
  s.DefaultValue = "";
  s.Description =
      "Prefix for all MCP tools. Useful if you connect to multiple terminal MCP intances and want to make sure "
      "models don't mix them up by accident.";
  s.Advanced = true;
  s.RequiresRestart = true;
  s.Version = 2;
  conf::Instance(conf::kCoreAppID).EnsureSettings({s});
}

template <class Config>
global::Error Register(std::shared_mutex& mu, std::map<std::string, Config>& map,
                       std::map<std::string, std::vector<std::string>>& by_app, Config config, const char* kind,
                       const std::string& shown) {
  std::string key = config.Key();
  {
    std::unique_lock lock(mu);
    if (map.contains(key)) return global::Errorf("%s already registered: %s", kind, key);
    by_app[config.AppID].push_back(key);
    std::string scope = config.Scope;
    map.emplace(key, std::move(config));
    Log().Debugf("Registered %s: %s (scope: %s)", kind, shown, scope);
  }
  return {};
}

}  // namespace

global::Installed<Registry> InstallRegistry() { return global::Install<Registry>(); }

Manager::Manager() = default;
Manager::~Manager() = default;

global::Error Manager::RegisterTool(ToolConfig config) {
  std::string shown = config.Name;
  return Register(mu_, tools_, app_tools_, std::move(config), "tool", shown);
}

global::Error Manager::RegisterResource(ResourceConfig config) {
  std::string shown = config.URI;
  return Register(mu_, resources_, app_resources_, std::move(config), "resource", shown);
}

global::Error Manager::RegisterPrompt(PromptConfig config) {
  std::string shown = config.Name;
  return Register(mu_, prompts_, app_prompts_, std::move(config), "prompt", shown);
}

void Manager::SetGlobalEnabled(bool on) {
  std::unique_lock lock(global_mu_);
  global_enabled_ = on;
}

bool Manager::IsGlobalEnabled() const {
  std::shared_lock lock(global_mu_);
  return global_enabled_;
}

void Manager::BlockTool(const std::string& name) {
  std::unique_lock lock(blocked_mu_);
  blocked_tools_.insert(name);
}

void Manager::UnblockTool(const std::string& name) {
  std::unique_lock lock(blocked_mu_);
  blocked_tools_.erase(name);
}

bool Manager::IsToolBlocked(const std::string& name) const {
  std::shared_lock lock(blocked_mu_);
  return blocked_tools_.contains(name);
}

std::vector<std::string> Manager::GetAllScopes(std::uint64_t user_id) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  auto add = [&](const std::string& scope) {
    if (std::find(out.begin(), out.end(), scope) == out.end()) out.push_back(scope);
  };
  auto take = [&](const auto& map) {
    for (const auto& [key, c] : map) {
      if (!c.Hidden && AppEnabledFor(c.AppID, user_id)) add(c.Scope);
    }
  };
  take(tools_);
  take(resources_);
  take(prompts_);
  for (const auto& s : additional_scopes_) add(s);
  return out;
}

std::vector<ToolConfig> Manager::ListTools() const {
  std::shared_lock lock(mu_);
  std::vector<ToolConfig> out;
  for (const auto& [k, c] : tools_) out.push_back(c);
  return out;
}

std::vector<ResourceConfig> Manager::ListResources() const {
  std::shared_lock lock(mu_);
  std::vector<ResourceConfig> out;
  for (const auto& [k, c] : resources_) out.push_back(c);
  return out;
}

std::vector<PromptConfig> Manager::ListPrompts() const {
  std::shared_lock lock(mu_);
  std::vector<PromptConfig> out;
  for (const auto& [k, c] : prompts_) out.push_back(c);
  return out;
}

std::vector<InternalTool> Manager::InternalTools() const {
  std::unique_lock lock(mu_);
  std::vector<InternalTool> out;
  for (const auto& [key, c] : tools_) {
    if (!c.invoke) continue;
    out.push_back({.Key = key,
                   .AppID = c.AppID,
                   .Name = c.Name,
                   .Description = c.Description,
                   .Scope = c.Scope,
                   .InputSchema = c.input_schema,
                   .Invoke = c.invoke});
  }
  return out;
}

std::vector<std::string> Manager::InternalToolApps() const {
  std::unique_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [key, c] : tools_) {
    if (c.invoke && std::find(out.begin(), out.end(), c.AppID) == out.end()) out.push_back(c.AppID);
  }
  return out;
}

std::vector<InternalTool> Manager::InternalToolsForApp(std::string_view app_id) const {
  std::vector<InternalTool> out;
  for (auto& t : InternalTools()) {
    if (t.AppID == app_id) out.push_back(std::move(t));
  }
  return out;
}

void Manager::FillSessionServer(SessionServer& server, std::uint64_t user_id) const {
  std::shared_lock lock(mu_);
  for (const auto& [key, c] : tools_) {
    if (!c.registrar || !AppEnabledFor(c.AppID, user_id) || IsToolBlocked(c.Name)) continue;
    c.registrar(server);
  }
  for (const auto& [key, c] : resources_) {
    if (c.registrar && AppEnabledFor(c.AppID, user_id)) c.registrar(server);
  }
  for (const auto& [key, c] : prompts_) {
    if (c.registrar && AppEnabledFor(c.AppID, user_id)) c.registrar(server);
  }
}

global::Error Manager::Mount(web::RouteGroup& group, EndpointOptions options) {
  Log().Infof("Initializing MCP server...");
  if (!options.keys) options.keys = internal::GatewayKeys();
  auto transport = std::make_shared<Transport>(*this, std::move(options));
  Transport* t = transport.get();
  {
    std::unique_lock lock(mu_);
    transport_ = transport;
  }
  web::Handler killswitch = [this](web::Ctx& c) {
    if (!IsGlobalEnabled()) {
      c.Status(503).SendString("MCP server is disabled");
      return;
    }
    c.Next();
  };
  // Quick: the transport reads, checks and answers on the I/O thread and
  // hands only work that may block to the worker pool (web::RunBlocking).
  group.All("/", web::kQuick, killswitch, [t](web::Ctx& c) { t->Serve(c); });
  std::size_t tools = 0, resources = 0, prompts = 0;
  {
    std::shared_lock lock(mu_);
    tools = tools_.size();
    resources = resources_.size();
    prompts = prompts_.size();
  }
  Log().Infof("Mounted MCP server at %s (%d tools, %d resources, %d prompts)", group.Prefix(), tools, resources,
              prompts);
  return {};
}

global::Error Init() {
  auto m = std::make_shared<Manager>();
  {
    Registry& r = Reg();
    std::lock_guard lock(r.mu);
    r.manager = m;
  }
  Log().Infof("Initialized MCP manager");
  SetupSettings();
  events::Default().Subscribe<events::UserRegistered>([](const events::UserRegistered&) { SetupSettings(); });
  return {};
}

Manager* GetManager() {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  return r.manager.get();
}

namespace internal {

// Declarations in a process without the MCP server's state (a program part
// or a test that runs without it) find no manager rather than stopping it.
Manager* ManagerOrNull() {
  if (global::SlotOf<Registry>().Installed() == nullptr &&
      global::slot_internal::FallbackAllowances().load(std::memory_order_acquire) == 0) {
    return nullptr;
  }
  return GetManager();
}

}  // namespace internal

std::shared_ptr<Manager> ReplaceManager(std::shared_ptr<Manager> m) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  std::swap(r.manager, m);
  return m;
}

global::Error Initialize(web::RouteGroup& group, EndpointOptions options) {
  Manager* m = GetManager();
  if (m == nullptr) return global::Error::New("manager not initialized, call Init() first");
  return m->Mount(group, std::move(options));
}

void RegisterAppGate(AppGate gate) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  r.gate = std::move(gate);
}

bool AppEnabledFor(std::string_view app_id, std::uint64_t user_id) {
  AppGate gate;
  {
    Registry& r = Reg();
    std::lock_guard lock(r.mu);
    gate = r.gate;
  }
  return !gate || gate(app_id, user_id);
}

void SetPrefixSource(std::function<std::string()> source) {
  Registry& r = Reg();
  std::lock_guard lock(r.mu);
  r.prefix = std::move(source);
}

std::string PrefixedName(const std::string& name) {
  std::function<std::string()> source;
  {
    Registry& r = Reg();
    std::lock_guard lock(r.mu);
    source = r.prefix;
  }
  std::string prefix = source ? source() : conf::Instance(conf::kCoreAppID).Get(0, kToolPrefixKey);
  return prefix.empty() ? name : prefix + name;
}

}  // namespace mcp
