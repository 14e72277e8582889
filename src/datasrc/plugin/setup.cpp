// The recipes of the four data-source plugin categories, their host
// functions, the data sources' plugin manager and the manager's slots.
#include <mutex>
#include <utility>

#include "datasrc/manager.hpp"
#include "datasrc/plugin/dumps.hpp"
#include "datasrc/plugin/plugin.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/recipes.hpp"
#include "pluginmgr/ws/manager.hpp"

namespace datasrc::plugin {

struct State {
  std::mutex mu;
  std::shared_ptr<DumpAutoOff> watcher;
  bool recipes_filed = false;
};

namespace {

namespace types = pluginmgr::types;

State& CurrentState() { return global::SlotOf<State>().Get(); }

constexpr const char* kExchangeDescription = "Cryptocurrency exchange data source plugins - managed by datasrc package";
// The longest a developer test run's HTTP exchange may take.
constexpr std::chrono::seconds kSandboxClientTimeout{30};

// The manager's client (with the HTTP dump when it is on) when the request
// names the data-source manager; else the plugin host's own.
pluginmgr::HTTPClientProvider ManagerClient(const types::RecipeContext& rc) {
  if (!rc.GetDependencyAs<std::shared_ptr<DataSourceManager>>("datasrcManager").second) return nullptr;
  return []() -> std::optional<httpclient::HTTPClient> {
    return GetHTTPClient(conf::Instance("datasrc"), files::AppDataDir("datasrc"));
  };
}

// log_record, time_now and http_request for the plugin.
global::Result<std::vector<pluginmgr::HostFunction>> CommonHostFunctions(const types::PluginInfo& record,
                                                                         pluginmgr::HTTPClientProvider provider) {
  auto targets = types::NewNetworkHostRuleSet(record.Resources.AllowedNetworkTargets);
  if (!targets.ok()) return global::Errorf("failed to create network host rule set: %w", targets.error());
  pluginmgr::DeclareManifestLimits(record.PluginID, record.Resources.AllowedNetworkTargets);
  return std::vector<pluginmgr::HostFunction>{
      pluginmgr::NewLoggingHostFunction(record.PluginID),
      pluginmgr::NewTimeHostFunction(),
      pluginmgr::NewHttpHostFunctionFor(record.PluginID, *targets, std::move(provider)),
  };
}

// The HTTP client of a test run: 30 s overall, every exchange written into
// the run's dump buffer.
pluginmgr::HTTPClientProvider SandboxClient(pluginmgr::DumpBuffer dump) {
  return [dump = std::move(dump)]() -> std::optional<httpclient::HTTPClient> {
    httpclient::HTTPClient client;
    client.SetBaseClient(httpclient::NewStdHTTPClient(kSandboxClientTimeout));
    client.SetDumpWriter([dump](std::string_view block) { dump->append(block); });
    return client;
  };
}

global::Error FileRecipe(const std::string& app_id, const char* category, const char* description,
                         types::HostFuncFactory factory, std::vector<std::string> deps) {
  return pluginmgr::GlobalRecipes().RegisterRecipe({.AppID = app_id,
                                                    .Category = category,
                                                    .Description = description,
                                                    .HostFuncFactory = std::move(factory),
                                                    .Dependencies = std::move(deps)});
}

// An instance that only answers what the plugin declares (fields, meta).
global::Result<std::vector<core::ConfigField>> FieldsOf(pluginmgr::AppPluginManager& apm, const std::string& plugin_id) {
  auto safe = apm.GetPluginInstanceWithRecipe(context::Background(), plugin_id,
                                              types::NewRecipeContext(kPurpose).WithMetaCall(true));
  if (!safe.ok()) return safe.error();
  auto fields = ConfigFieldsFromPlugin(**safe);
  (*safe)->Close(context::Background());
  return fields;
}

// The manager's plugin factory: the connection's plugin through its
// category's recipe, then the plugin-backed source.
global::Result<core::DataSourcePtr> CreatePluginDataSource(const std::weak_ptr<pluginmgr::AppPluginManager>& weak,
                                                           const core::Connection& conn) {
  if (!conn.PluginID || conn.PluginID->empty()) {
    return global::Error::New("plugin ID is required for plugin-based connections");
  }
  auto apm = weak.lock();
  auto m = Manager();
  if (!apm || !m) return global::Error::New("datasrc or plugin manager not initialized");
  auto ws = apm->GetWebSocketManager();
  if (!ws) return global::Errorf("failed to get websocket manager: %w", global::Error::New("no manager"));
  auto rc = types::NewRecipeContext(kPurpose).WithDependency("wsManager", ws).WithDependency("datasrcManager", m);
  auto safe = apm->GetPluginInstanceWithRecipe(context::Background(), *conn.PluginID, rc);
  if (!safe.ok()) return global::Errorf("failed to get plugin instance: %v", safe.error());
  auto src = NewPluginDataSource(context::Background(), conn, *safe, ws, m->RateLimiter(), &m->Cache());
  if (!src.ok()) (*safe)->Close(context::Background());
  return src;
}

}  // namespace

global::Result<std::vector<pluginmgr::HostFunction>> ExchangeHostFunctions(const types::RecipeContext& rc,
                                                                           const types::PluginInfo& record) {
  auto fns = CommonHostFunctions(record, ManagerClient(rc));
  if (!fns.ok() || rc.IsMetaCall) return fns;
  auto [dep, found] = rc.GetDependency("wsManager");
  if (!found) return global::Error::New("CEX/DEX plugins require 'wsManager' dependency");
  if (!std::any_cast<std::shared_ptr<pluginmgr::ws::Manager>>(&dep)) {
    return global::Error::New("invalid wsManager dependency type: expected *ws.Manager");
  }
  return fns;
}

global::Result<std::vector<pluginmgr::HostFunction>> FileChainHostFunctions(const types::RecipeContext& rc,
                                                                            const types::PluginInfo& record) {
  return CommonHostFunctions(record, ManagerClient(rc));
}

global::Error RegisterGlobalExchangeRecipes(const std::string& app_id) {
  if (auto err = FileRecipe(app_id, "cex", kExchangeDescription, ExchangeHostFunctions, {"wsManager"})) {
    return global::Errorf("failed to register global CEX recipe: %w", err);
  }
  if (auto err = FileRecipe(app_id, "dex", kExchangeDescription, ExchangeHostFunctions, {"wsManager"})) {
    return global::Errorf("failed to register global DEX recipe: %w", err);
  }
  if (auto err = FileRecipe(app_id, "file",
                            "File-based data source plugins - serve OHLCV data from local files (CSV, Excel, etc.)",
                            FileChainHostFunctions, {})) {
    return global::Errorf("failed to register global File recipe: %w", err);
  }
  if (auto err = FileRecipe(app_id, "chain", "Blockchain RPC provider plugins - managed by datasrc package",
                            FileChainHostFunctions, {})) {
    return global::Errorf("failed to register global Chain recipe: %w", err);
  }
  return {};
}

std::vector<pluginmgr::PluginSpec> PluginSpecs() {
  std::vector<pluginmgr::PluginSpec> specs;
  for (const char* category : {"cex", "dex", "file", "chain"}) {
    specs.push_back({.Category = category, .ExportedFunctions = pluginmgr::BaseExportedFunctions()});
  }
  return specs;
}

std::shared_ptr<pluginmgr::AppPluginManager> SetupPluginMgr(conf::Config& settings) {
  auto self = std::make_shared<std::weak_ptr<pluginmgr::AppPluginManager>>();
  auto apm = pluginmgr::NewAppPluginManager(
      "datasrc", settings,
      {pluginmgr::WithPluginSpecificHostFuncs([](const types::PluginInfo& record, const pluginmgr::SandboxRun& run) {
         pluginmgr::DumpBuffer dump = run.sandbox ? run.dump : nullptr;
         if (dump) return CommonHostFunctions(record, SandboxClient(std::move(dump)));
         return CommonHostFunctions(record, []() -> std::optional<httpclient::HTTPClient> {
           return GetHTTPClient(conf::Instance("datasrc"), files::AppDataDir("datasrc"));
         });
       }),
       pluginmgr::WithPluginSpecificFsAccess(
           [self](const types::PluginInfo& record) -> global::Result<std::optional<pluginmgr::FsAccessMap>> {
             auto m = self->lock();
             if (!m) return std::optional<pluginmgr::FsAccessMap>{};
             return m->ConfinedFsAccess(record);
           }),
       pluginmgr::WithPluginSpecs(PluginSpecs())});
  *self = apm;
  return apm;
}

global::Installed<State> InstallState() { return global::Install<State>(); }

void Install() {
  Hooks& hooks = StartupHooks();
  // A declaration that the program (or a test) has put in place already
  // stays: this fills the slot only when it is empty.
  if (!hooks.declare_settings) {
    hooks.declare_settings = [] {
      DeclareSettings(conf::Instance("datasrc"));
      return global::Error();
    };
  }
  hooks.start_dump_auto_off = [] {
    // One watcher per Services; a second start replaces it.
    auto watcher = DumpAutoOff::Start(conf::Instance("datasrc"), clk::Default());
    State& s = CurrentState();
    std::unique_lock lk(s.mu);
    std::shared_ptr<DumpAutoOff> previous = std::exchange(s.watcher, std::move(watcher));
    lk.unlock();  // the previous one cancels its timer as it ends
    return global::Error();
  };
  hooks.setup_ws_dump = [](PluginSystem&) -> global::Error {
    // The plugin manager this server made at start.
    auto apm = pluginmgr::GetManager("datasrc");
    if (!apm) return {};
    return SetupWSDump(conf::Instance("datasrc"), files::AppDataDir("datasrc"), *apm->GetWebSocketManager());
  };
  // The recipes are filed once per Services and never removed: a later
  // start under the same services finds them in place.
  hooks.register_recipes = [] {
    State& s = CurrentState();
    std::lock_guard lk(s.mu);
    if (s.recipes_filed && pluginmgr::GlobalRecipes().GetRecipe("datasrc", "cex")) return global::Error();
    auto err = RegisterGlobalExchangeRecipes("datasrc");
    s.recipes_filed = !err;
    return err;
  };
  hooks.make_plugin_system = []() -> std::shared_ptr<PluginSystem> {
    std::shared_ptr<pluginmgr::AppPluginManager> apm = SetupPluginMgr(conf::Instance("datasrc"));
    std::weak_ptr<pluginmgr::AppPluginManager> weak = apm;
    auto p = std::make_shared<PluginSystem>();
    p->ConfigFields = [weak](const std::string& plugin_id) -> global::Result<std::vector<core::ConfigField>> {
      auto m = weak.lock();
      if (!m) return global::Error::New("plugin manager not initialized");
      return FieldsOf(*m, plugin_id);
    };
    p->ConfigFieldsByRow = [weak](std::uint64_t row_id) -> global::Result<std::vector<core::ConfigField>> {
      auto m = weak.lock();
      auto dm = Manager();
      if (!m || !dm) return global::Error::New("plugin manager not initialized");
      auto row = dm->DB().First<types::PluginInfo>("id = ?", {row_id});
      if (!row.ok()) return global::Errorf("plugin not found: %w", row.error());
      return FieldsOf(*m, row->PluginID);
    };
    p->Factory = [weak](const core::Connection& conn) { return CreatePluginDataSource(weak, conn); };
    p->RegisterRoutes = [apm](web::RouteGroup& g) { apm->RegisterRoutes(g); };
    p->CloseAll = [weak] {
      if (auto m = weak.lock()) m->GetWebSocketManager()->CloseAll();
    };
    return p;
  };
}

}  // namespace datasrc::plugin
