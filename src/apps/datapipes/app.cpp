#include "apps/datapipes/app.hpp"

#include <filesystem>

#include "appcore/maker.hpp"
#include "apps/datapipes/framework/nodereg/nodereg.hpp"
#include "apps/datapipes/framework/nodes/notification.hpp"
#include "apps/datapipes/framework/pluginaccess/pluginaccess.hpp"
#include "apps/datapipes/framework/runner.hpp"
#include "apps/datapipes/logging/instance_logs.hpp"
#include "apps/datapipes/manager.hpp"
#include "apps/datapipes/mcp_tools.hpp"
#include "apps/datapipes/plugins.hpp"
#include "apps/datapipes/settings.hpp"
#include "apps/datapipes/types/blueprint.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "services/services.hpp"

namespace datapipes {

std::string DataPipesApp::ID() const { return std::string(kAppID); }

std::string DataPipesApp::Author() const { return std::string(apps::kBuiltInAuthor); }

std::vector<apps::AppNavEntry> DataPipesApp::AppNav(std::uint64_t) const {
  return {{.Label = "Monitor", .Path = "/monitor", .Icon = "monitor-dashboard", .Default = true},
          {.Label = "Editor", .Path = "/editor", .Icon = "graph-edit"},
          {.Label = "Plugins", .Path = "/plugins", .Icon = "plugin"}};
}

std::optional<std::vector<apps::AppCmdPaletteEntry>> DataPipesApp::CmdPalette() const {
  return std::vector<apps::AppCmdPaletteEntry>{{"show-monitor", "Monitor"},       {"show-editor", "Editor"},
                                               {"create-blueprint", "New Blueprint"}, {"open-blueprint", "Open Blueprint"},
                                               {"create-instance", "New Instance"}, {"show-plugins", "Plugins"},
                                               {"create-plugin", "New Plugin"}};
}

void DataPipesApp::ChangedToEnabled(std::uint64_t) {
  if (conf::Config* cfg = cfg_.load()) cfg->EnsureSettings(SettingDefinitions());
}

void DataPipesApp::ApplyRetention() const {
  conf::Config* cfg = cfg_.load();
  if (cfg == nullptr) return;
  const std::int64_t hours = cfg->Get(0, kLogRetentionHours);
  const std::int64_t keep = cfg->Get(0, kLogRecordsToKeep);
  GetManager().SetInstanceLogRetention(std::chrono::hours(hours), keep);
}

global::Error DataPipesApp::Setup(apps::SetupContext& s) {
  conf::Config& cfg = conf::Instance(kAppID);
  cfg_.store(&cfg);
  data_dir_ = files::AppDataDir(kAppID);
  const db::DB main = db::MainDB();
  types::CreateTables(main);
  cfg.EnsureSettings(SettingDefinitions());

  const std::string logs_dir = files::AppDataDir(kAppID, {"logs"});
  if (auto err = files::MkdirAll(logs_dir, 0755)) return err;
  if (auto err = logging::Init(logs_dir, s.timers)) return err;
  pluginmgr::SetupGlobalSettings();
  auto pm = InitPluginManager(ID(), cfg);
  if (!pm.ok()) return pm.error();
  pm_ = *pm;
  pm_->RegisterRoutes(s.api);
  pluginaccess::SetPluginInstanceGetter(
      [m = std::weak_ptr<pluginmgr::AppPluginManager>(pm_)](const context::Context& c, const std::string& id) {
        return GetPluginInstance(m.lock(), c, id);
      });

  EnsureNodesRegistered(nodereg::Default());
  ConfigureManager(ManagerEnv{.catalogue = &nodereg::Default(), .timers = &s.timers});
  ApplyRetention();  // the first call makes the manager: it loads and auto-starts
  GetManager().StartInstanceLogCleanup();

  const std::string retention_key = std::string(kAppID) + "." + std::string(kLogRetentionHours.name);
  const std::string keep_key = std::string(kAppID) + "." + std::string(kLogRecordsToKeep.name);
  auto& bus = events::Default();
  bus.Subscribe<events::SettingChanged>([this, retention_key, keep_key](const events::SettingChanged& e) {
    if (e.Key == retention_key || e.Key == keep_key) ApplyRetention();
  });
  bus.Subscribe<events::Shutdown>([](const events::Shutdown&) { logging::Shutdown(); });
  if (auto err = RegisterMCPTools()) return global::Errorf("register data pipes MCP tools: %w", err);
  return RegisterRoutes(s.api);
}

void DataPipesApp::KeepState(services::Services& services) {
  services.Keep(nodereg::InstallCatalogue());
  // The manager goes after the log store and ends first, as its runners
  // write the log.
  services.Keep(logging::InstallState());
  services.Keep(InstallManager());
  services.Keep(InstallConfirmations());
  services.Keep(pluginaccess::InstallAccess());
}

}  // namespace datapipes
