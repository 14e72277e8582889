#include "apps/planner/planner.hpp"

#include "appcore/maker.hpp"
#include "apps/planner/internal/entries.hpp"
#include "apps/planner/internal/log.hpp"
#include "apps/planner/recipes.hpp"
#include "apps/planner/settings.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "events/events.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "pluginmgr/manager/manager.hpp"
#include "web/routes.hpp"

namespace planner {

using internal::Log;

namespace {

// The two saves take bodies up to the size setting's largest value; the
// setting itself is checked at each request.
constexpr web::RouteOptions kSaveBody{.max_body = internal::kSaveBodyCap};

}  // namespace

std::vector<apps::AppNavEntry> PlannerApp::AppNav(std::uint64_t user_id) const {
  auto cals = CalendarsByUserID(db::MainDB(), user_id);
  if (!cals.ok()) return {};
  std::vector<apps::AppNavEntry> out;
  out.reserve(cals->size());
  for (const auto& cal : *cals) {
    out.push_back(
        {.Label = cal.Name, .Path = global::Sprintf("/calendar/%d", cal.ID), .Icon = "calendar", .Default = false});
  }
  return out;
}

std::string PlannerApp::Author() const { return std::string(apps::kBuiltInAuthor); }

std::optional<std::vector<apps::AppCmdPaletteEntry>> PlannerApp::CmdPalette() const {
  return std::vector<apps::AppCmdPaletteEntry>{{"show", "Show"},
                                               {"create-calendar", "New Calendar"},
                                               {"create-market-bias", "New Market Bias"},
                                               {"create-event", "New Event"},
                                               {"manage-plugins", "Manage Plugins"},
                                               {"create-tag", "New Tag"}};
}

void PlannerApp::ChangedToEnabled(std::uint64_t) { SetupSettings(); }

void PlannerApp::SetupSettings() {
  if (conf::Config* cfg = cfg_.load()) cfg->EnsureSettings(SettingDefinitions());
}

std::string PlannerApp::GetUserAttachmentDir(std::uint64_t user_id) const {
  return global::Sprintf("%s/%d", attachment_dir_, user_id);
}

global::Error PlannerApp::Setup(apps::SetupContext& s) {
  // Every user who signs in has a calendar.
  events::Default().Subscribe<events::UserSignedIn>(
      [](const events::UserSignedIn& ev) { (void)EnsureOneCalendar(db::MainDB(), ev.UserID); });
  AutoPurgeJob();
  StartMonitoringGlobalReminders();
  cfg_.store(&conf::Instance(kAppID));
  // A table that cannot be created or migrated ends the process.
  for (const rec::RecordInfo* m : types::Models()) db::EnsureTableInfo(*m, nullptr);
  SetupSettings();
  if (auto err = files::EnsureAppDir(kAppID, {"attachments"})) return err;
  attachment_dir_ = files::AppDataDir(kAppID, {"attachments"});
  if (auto err = RegisterGlobalPlannerRecipes(ID())) {
    return global::Errorf("failed to register global planner recipes: %w", err);
  }

  pluginmgr::SetupGlobalSettings();
  auto self = std::make_shared<std::weak_ptr<pluginmgr::AppPluginManager>>();
  pm_ = pluginmgr::NewAppPluginManager(
      ID(), *cfg_.load(),
      {pluginmgr::WithPluginSpecificHostFuncs([](const pluginmgr::types::PluginInfo& record,
                                                 const pluginmgr::SandboxRun&) { return AppImportHostFunctions(record); }),
       // Write paths stay inside the plugin's own area unless the plugin is
       // listed in plugins.allowOutsidePaths; both pass the path sanitizer.
       pluginmgr::WithPluginSpecificFsAccess(
           [self](const pluginmgr::types::PluginInfo& record)
               -> global::Result<std::optional<pluginmgr::FsAccessMap>> {
             auto m = self->lock();
             if (!m) return std::optional<pluginmgr::FsAccessMap>{};
             return m->ConfinedFsAccess(record);
           }),
       pluginmgr::WithPluginSpecs({{.Category = std::string(kImportCategory),
                                    .Description = "Plugin for importing events into a calendars.",
                                    .ExportedFunctions = pluginmgr::BaseExportedFunctions()}})});
  *self = pm_;
  pm_->RegisterRoutes(s.api);
  StartImportJobScheduler();
  events::Default().Subscribe<events::PluginDeleted>(
      [this](const events::PluginDeleted& e) { OnPluginDeleted(e.PluginID, e.AppID, e.Category); });

  static constexpr web::Route<PlannerApp> kRoutes[] = {
      {"POST", "/calendar/list", &PlannerApp::ListCalendars},
      {"POST", "/calendar/save", &PlannerApp::SaveCalendar},
      {"POST", "/calendar/delete", &PlannerApp::DeleteCalendar},
      {"POST", "/bias/save", &PlannerApp::SaveBias, kSaveBody},
      {"POST", "/bias/list", &PlannerApp::ListBias},
      {"POST", "/bias/delete", &PlannerApp::DeleteBias},
      {"POST", "/bias/delete/matching", &PlannerApp::DeleteMatchingBiases},
      {"POST", "/event/save", &PlannerApp::SaveEvent, kSaveBody},
      {"POST", "/event/list", &PlannerApp::ListEvents},
      {"POST", "/event/delete", &PlannerApp::DeleteEvent},
      {"POST", "/event/delete/matching", &PlannerApp::DeleteMatchingEvents},
      {"GET", "/attachment/{fileName}", &PlannerApp::GetAttachment},
      {"POST", "/tag/list", &PlannerApp::ListTag},
      {"POST", "/tag/save", &PlannerApp::SaveTag},
      {"POST", "/tag/delete", &PlannerApp::DeleteTag},
      {"GET", "/reminders/list", &PlannerApp::ListReminders},
      {"POST", "/reminders/save", &PlannerApp::SaveReminders},
      {"POST", "/reminders/delete", &PlannerApp::DeleteReminders},
      {"POST", "/import-jobs/list", &PlannerApp::ListImportJobs},
      {"POST", "/import-jobs/save", &PlannerApp::SaveImportJob},
      {"POST", "/import-jobs/delete", &PlannerApp::DeleteImportJob},
      {"POST", "/import-jobs/delete/events", &PlannerApp::DeleteImportedEvents},
      {"POST", "/import-jobs/run", &PlannerApp::RunImportJob},
  };
  if (auto err = web::Mount(s.api, *this, kRoutes)) Log().Errorf("failed to mount the planner routes: %v", err);
  return {};
}

}  // namespace planner
