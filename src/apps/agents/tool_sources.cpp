// The set-up steps of the tool sources. The plugin manager exists only
// where the program has a main database and its plugin host; without them
// the two plugin steps after it do nothing.

#include "apps/agents/tool_sources.hpp"

#include "apps/agents/catalogue.hpp"
#include "apps/agents/internal/log.hpp"
#include "apps/agents/mcp_routes.hpp"
#include "apps/agents/plugin_tools.hpp"
#include "apps/agents/settings.hpp"
#include "apps/agents/share.hpp"
#include "apps/agents/share_routes.hpp"
#include "apps/agents/skills.hpp"
#include "apps/agents/userscript_tools.hpp"
#include "concurrency/executor.hpp"
#include "conf/config.hpp"
#include "files/files.hpp"
#include "db/store.hpp"
#include "global/slot.hpp"
#include "pluginmgr/manager/manager.hpp"

namespace agents {

using internal::Log;

namespace {

struct ToolSourcesState {
  std::shared_ptr<pluginmgr::AppPluginManager> plugins;
  std::shared_ptr<userscripts::AppScriptManager> scripts;
  std::shared_ptr<SkillRoutes> skill_routes;
  std::shared_ptr<ToolCatalogueRoutes> catalogue_routes;
  std::shared_ptr<McpRoutes> mcp_routes;
  std::shared_ptr<ShareService> share;
  std::shared_ptr<ShareRoutes> share_routes;
};

// Instances of the app's plugins through its manager, with the call limit.
PluginInstanceSource SourceOf(const std::shared_ptr<pluginmgr::AppPluginManager>& m) {
  std::weak_ptr<pluginmgr::AppPluginManager> weak = m;
  return [weak](const context::Context& c, const std::string& plugin_id, const pluginmgr::types::RecipeContext& rctx,
                std::chrono::milliseconds timeout)
             -> global::Result<std::unique_ptr<pluginmgr::instance::PluginInstance>> {
    auto mgr = weak.lock();
    if (!mgr) return global::Error::New("the agents plugin manager has ended");
    return mgr->GetPluginInstanceWrappedWithRecipe(
        c, plugin_id, rctx, {pluginmgr::instance::WithCallTimeout(std::chrono::duration_cast<clk::Duration>(timeout))});
  };
}

}  // namespace

void InstallToolSources(SetupSlots& slots) {
  auto shared = std::make_shared<ToolSourcesState>();
  // Chained after whatever the slot held: the tool sources' tables.
  slots.table_groups = [before = slots.table_groups](AgentsApp& app, const SetupGroups& groups) -> global::Error {
    if (before)
      if (auto err = before(app, groups)) return err;
    if (auto err = MigrateAgentToolSpecs(app.GetStore()->DB())) return err;
    return MigrateSkills(app.GetStore()->DB());
  };
  slots.tool_source_routes = [shared](AgentsApp& app, const SetupGroups& groups) -> global::Error {
    if (groups.api == nullptr) return {};
    shared->skill_routes = std::make_shared<SkillRoutes>(app.GetStore()->DB());
    if (auto err = SkillRoutes::Mount(*groups.api, shared->skill_routes)) return err;
    shared->mcp_routes = std::make_shared<McpRoutes>(app.MCP());
    if (auto err = McpRoutes::Mount(*groups.api, shared->mcp_routes)) return err;
    shared->catalogue_routes = std::make_shared<ToolCatalogueRoutes>(app);
    return ToolCatalogueRoutes::Mount(*groups.api, shared->catalogue_routes);
  };
  slots.skill_artifacts = [](AgentsApp& app, const SetupGroups&) -> global::Error {
    // Without the program's artifact registry (tests of the bare services)
    // no artifact can arrive.
    if (global::SlotOf<pluginmgr::ArtifactState>().Installed() == nullptr) return {};
    return pluginmgr::RegisterDataArtifact(
        "skill", std::string(kAppID),
        [h = app.GetStore()->DB()](const context::Context&, std::uint64_t user, const std::string& path) {
          return ApplySkillArtifact(h, user, path);
        });
  };
  // Download links, when "share.enabled" is on at set-up: the service, the
  // tool, the public and the user's routes, and the sweeper (once at start,
  // then every minute).
  slots.sharing = [shared](AgentsApp& app, const SetupGroups& groups) -> global::Error {
    if (!conf::Instance(kAppID).Get(0, kShareEnabled)) return {};
    auto svc = std::make_shared<ShareService>(app.GetStore()->DB(), files::AppDataDir(kAppID, {"shared"}),
                                              ShareLimitsFromSettings);
    if (auto err = svc->Migrate()) return err;
    shared->share = svc;
    app.ToolRegistry().Register(std::make_shared<ShareTool>(svc, app.DesktopNotifications()));
    if (groups.api != nullptr && groups.pubrest != nullptr) {
      shared->share_routes = std::make_shared<ShareRoutes>(svc);
      if (auto err = ShareRoutes::Mount(*groups.api, *groups.pubrest, shared->share_routes)) return err;
    }
    if (groups.timers != nullptr) {
      std::weak_ptr<ShareService> weak = svc;
      groups.timers->After(std::chrono::seconds(0), [weak] {
        if (auto s = weak.lock())
          if (auto n = s->SweepExpired(); !n.ok()) Log().Warnf("share boot sweep: %v", n.error());
      });
      groups.timers->Every(std::chrono::seconds(60), [weak] {
        if (auto s = weak.lock())
          if (auto n = s->SweepExpired(); !n.ok()) Log().Warnf("share sweeper: %v", n.error());
      });
    }
    return {};
  };
  slots.user_scripts = [shared](AgentsApp& app, const SetupGroups& groups) -> global::Error {
    shared->scripts = NewAgentScriptManager(
        app, {.store = app.GetStore()->DB(), .notifier = app.DesktopNotifications(), .fetch = app.HTTPFetch()});
    if (groups.api != nullptr && db::MainDB()) shared->scripts->RegisterRoutes(*groups.api);
    return {};
  };
  slots.userscript_tools = [shared](AgentsApp& app, const SetupGroups&) -> global::Error {
    if (!shared->scripts) return {};
    auto tools = LoadUserscriptTools(app.GetStore()->DB(), shared->scripts, app.Tools());
    if (!tools.ok()) {
      Log().Warnf("userscript tools load: %v", tools.error());
      return {};
    }
    for (auto& t : *tools) app.ToolRegistry().Register(t);
    return {};
  };
  slots.plugin_manager = [shared](AgentsApp&, const SetupGroups& groups) -> global::Error {
    // Tests of the bare services run without the program's plugin host.
    if (!db::MainDB() || global::SlotOf<pluginmgr::ManagerState>().Installed() == nullptr ||
        global::SlotOf<pluginmgr::State>().Installed() == nullptr)
      return {};
    pluginmgr::SetupGlobalSettings();
    auto self = std::make_shared<std::weak_ptr<pluginmgr::AppPluginManager>>();
    shared->plugins = pluginmgr::NewAppPluginManager(
        std::string(kAppID), conf::Instance(kAppID),
        {// Write paths stay inside the plugin's own area unless the plugin is
         // listed in plugins.allowOutsidePaths.
         pluginmgr::WithPluginSpecificFsAccess(
             [self](const pluginmgr::types::PluginInfo& record)
                 -> global::Result<std::optional<pluginmgr::FsAccessMap>> {
               auto m = self->lock();
               if (!m) return std::optional<pluginmgr::FsAccessMap>{};
               return m->ConfinedFsAccess(record);
             }),
         pluginmgr::WithPluginSpecs({{.Category = std::string(kAgentToolCategory),
                                      .Description = "A tool that agent runs can call.",
                                      .ExportedFunctions = pluginmgr::BaseExportedFunctions()}})});
    *self = shared->plugins;
    if (groups.api != nullptr) shared->plugins->RegisterRoutes(*groups.api);
    return {};
  };
  slots.plugin_recipe = [shared](AgentsApp& app, const SetupGroups&) -> global::Error {
    if (!shared->plugins || app.GetStore() == nullptr) return {};
    // On the app's own manager: its recipe wins over a global one, and an
    // app set up again in the same process replaces it.
    return shared->plugins->RegisterRecipe(AgentToolRecipe(
        std::string(kAppID),
        {.store = app.GetStore()->DB(), .main = db::MainDB(), .notifier = app.DesktopNotifications()}));
  };
  slots.plugin_tools = [shared](AgentsApp& app, const SetupGroups&) -> global::Error {
    if (!shared->plugins) return {};
    auto tools = LoadAgentToolPlugins(context::Background(), db::MainDB(), SourceOf(shared->plugins), app.Tools());
    if (!tools.ok()) return tools.error();
    for (auto& t : *tools) app.ToolRegistry().Register(t);
    if (!tools->empty()) Log().Infof("agent-tool plugins: %d tools", tools->size());
    return {};
  };
}

}  // namespace agents
