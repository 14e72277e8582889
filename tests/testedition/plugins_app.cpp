#include "testedition/plugins_app.hpp"

#include "apps/datapipes/settings.hpp"
#include "conf/config.hpp"
#include "conf/setting.hpp"
#include "global/readjson.hpp"
#include "global/rec.hpp"
#include "httpclient/client.hpp"
#include "pluginmgr/types/network.hpp"

namespace testedition {

namespace types = pluginmgr::types;

namespace {

struct RunRequest {
  std::string PluginID;
  types::Command Command;
  /// The instance's call timeout; 0 leaves the default bound.
  std::int64_t TimeoutMs = 0;
  static void Describe(rec::Record<RunRequest>& r) {
    r.Name("testedition.pluginRunRequest");
    r.Field("PluginID", &RunRequest::PluginID).Json("pluginId").Rules("required");
    r.Field("Command", &RunRequest::Command).Json("command");
    r.Field("TimeoutMs", &RunRequest::TimeoutMs).Json("timeoutMs");
  }
};

}  // namespace

global::Result<std::vector<pluginmgr::HostFunction>> ProbeHostFunctions(const types::PluginInfo& record,
                                                                        pluginmgr::DumpBuffer dump) {
  auto targets = types::NewNetworkHostRuleSet(record.Resources.AllowedNetworkTargets);
  if (!targets.ok()) return global::Errorf("failed to create network host rule set: %w", targets.error());
  pluginmgr::HTTPClientProvider provider;
  if (dump) {
    provider = [dump]() -> std::optional<httpclient::HTTPClient> {
      httpclient::HTTPClient client;
      // The client writes one exchange at a time.
      client.SetDumpWriter([dump](std::string_view block) { dump->append(block); });
      return client;
    };
  }
  return std::vector<pluginmgr::HostFunction>{
      pluginmgr::NewHttpHostFunctionFor(record.PluginID, *targets, provider),
      pluginmgr::NewLoggingHostFunction(record.PluginID),
      pluginmgr::NewTimeHostFunction(),
  };
}

namespace {

// The project-template settings of the data pipes app, declared here in
// its stead for the scaffolding route this app serves.
void DefineTemplateSettings(conf::Config& cfg) { cfg.EnsureSettings(datapipes::TemplateSettingDefinitions()); }

}  // namespace

global::Error PluginsApp::Setup(apps::SetupContext& s) {
  // The global plugin start-up defines these too; defining them again is
  // harmless and keeps the app usable where that start-up does not run.
  pluginmgr::SetupGlobalSettings();
  DefineTemplateSettings(conf::Instance(ID()));
  auto self = std::make_shared<std::weak_ptr<pluginmgr::AppPluginManager>>();
  manager_ = pluginmgr::NewAppPluginManager(
      ID(), conf::Instance(ID()),
      {pluginmgr::WithPluginSpecs({{.Category = "probe",
                                    .Description = "Test plugins",
                                    .ExportedFunctions = pluginmgr::BaseExportedFunctions()}}),
       pluginmgr::WithPluginSpecificFsAccess(
           [self](const types::PluginInfo& record) -> global::Result<std::optional<pluginmgr::FsAccessMap>> {
             auto m = self->lock();
             if (!m) return std::optional<pluginmgr::FsAccessMap>{};
             return m->ConfinedFsAccess(record);
           }),
       pluginmgr::WithPluginSpecificHostFuncs(
           [](const types::PluginInfo& record, const pluginmgr::SandboxRun& run) {
             return ProbeHostFunctions(record, run.dump);
           })});
  *self = manager_;
  if (auto err = manager_->RegisterRecipe(
          {.AppID = ID(),
           .Category = "probe",
           .Description = "Test plugins",
           .HostFuncFactory = [](const types::RecipeContext&, const types::PluginInfo& record) {
             return ProbeHostFunctions(record, nullptr);
           }})) {
    return err;
  }
  manager_->RegisterRoutes(s.api);
  // The statistics route lives with the global plugin routes; until they
  // come it is mounted here, for administrators only.
  web::RouteGroup admin = s.api.Group("");
  admin.Use([](web::Ctx& c) {
    if (pluginmgr::RequireAllowAll(c)) c.Next();
  });
  pluginmgr::RegisterStatsRoute(admin);
  // One use of an installed plugin as the real plugin apps make it: an
  // instance through the recipe (the app's cached module), one command,
  // the shutdown.
  std::weak_ptr<pluginmgr::AppPluginManager> weak = manager_;
  admin.Post("/plugins/run", [weak](web::Ctx& c) {
    auto m = weak.lock();
    if (!m) return;
    RunRequest req;
    if (!global::ReadJSON(c, req)) return;
    std::vector<pluginmgr::instance::PluginInstanceOption> options;
    if (req.TimeoutMs > 0) options.push_back(pluginmgr::instance::WithCallTimeout(std::chrono::milliseconds(req.TimeoutMs)));
    // The plugin runs on behalf of the request: a hang-up or the server's
    // shutdown stops it.
    auto inst = m->GetPluginInstanceWrappedWithRecipe(c.Context(), req.PluginID, types::NewRecipeContext("run"),
                                                      std::move(options));
    if (!inst.ok()) {
      global::ReplyFail(c, m->AppLog(), global::kCodeInternal, "Failed to start the plugin", inst.error());
      return;
    }
    auto response = (*inst)->HandleCommand(c.Context(), req.Command);
    (*inst)->Shutdown();
    global::ReplyOK(c, response);
  });
  return {};
}

server::Program WithPluginsApp(server::Program p) {
  if (!p.edition) p.edition = edition::Current();
  p.edition->AvailableApps.push_back("plugins_app");
  p.app_registrars.push_back(
      [](const server::RegisterAppFn& register_app) { register_app(std::make_shared<PluginsApp>()); });
  return p;
}

}  // namespace testedition
