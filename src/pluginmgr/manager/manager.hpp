#pragma once
// The app plugin manager: one per app that hosts plugins. It knows the
// categories the app accepts and the exports each must have, holds the
// app's loader with its compiled-module cache and the app's own recipes,
// defines the plugin settings, hands out instances built from recipes,
// lists installed plugins, confines the directories plugins may write to,
// installs, updates and removes plugins, runs developer test runs, and
// mounts the per-app plugin routes on the app's route group.
//
//   auto m = pluginmgr::NewAppPluginManager("datasrc", conf::Instance("datasrc"),
//       {pluginmgr::WithPluginSpecs({{.Category = "cex", .ExportedFunctions = pluginmgr::BaseExportedFunctions()}})});
//   m->RegisterRecipe({.Category = "cex", .HostFuncFactory = factory});
//   m->RegisterRoutes(app_group);
//   auto inst = m->GetPluginInstanceWrappedWithRecipe(ctx, "binance", types::NewRecipeContext("conn"), {}, {});
//
// Each server keeps a registry from app IDs to managers (RangeManagers). All
// operations are thread-safe.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "conf/config.hpp"
#include "context/context.hpp"
#include "global/error.hpp"
#include "global/ext_error.hpp"
#include "global/rec.hpp"
#include "global/slot.hpp"
#include "pluginmgr/hostfuncs.hpp"
#include "pluginmgr/instance/instance.hpp"
#include "pluginmgr/loader.hpp"
#include "pluginmgr/keys.hpp"
#include "plugin_common/meta/meta.hpp"
#include "pluginmgr/recipes.hpp"
#include "pluginmgr/types/plugin_info.hpp"
#include "pluginmgr/types/recipe.hpp"
#include "pluginmgr/ws/manager.hpp"
#include "web/app.hpp"

namespace pluginmgr {

// ---- specs ----

struct ExportedFuncArg {
  std::string Name;
  std::string Type;
  std::string Description;
  bool Required = false;
  static void Describe(rec::Record<ExportedFuncArg>& r);
};

struct ExportedFunc {
  std::string Name;
  std::string Description;
  std::vector<ExportedFuncArg> Args;
  static void Describe(rec::Record<ExportedFunc>& r);
};

/// A category an app accepts and the exports its plugins must have.
struct PluginSpec {
  std::string Category;
  std::string Description;
  std::vector<ExportedFunc> ExportedFunctions;
  static void Describe(rec::Record<PluginSpec>& r);
};

/// meta, get_configuration_fields, init, handle_command, shutdown.
const std::vector<ExportedFunc>& BaseExportedFunctions();

/// The core settings of the plugin host (log retention, repositories,
/// credentials, trust store, update interval), in the store of app "app".
void SetupGlobalSettings();

// ---- the manager ----

/// What the developer test run hands to an app's per-plugin host-function
/// factory: the sandbox flag and the run's own buffer for the HTTP dump.
struct SandboxRun {
  bool sandbox = false;
  DumpBuffer dump;
};

using PluginSpecificHostFuncs =
    std::function<global::Result<std::vector<HostFunction>>(const types::PluginInfo&, const SandboxRun&)>;
/// Host directory -> guest path, or none.
using FsAccessMap = std::map<std::string, std::string>;
using PluginSpecificFsAccess = std::function<global::Result<std::optional<FsAccessMap>>(const types::PluginInfo&)>;

class AppPluginManager;
using ManagerOption = std::function<void(AppPluginManager&)>;
ManagerOption WithPluginSpecs(std::vector<PluginSpec> specs);
ManagerOption WithPluginSpecificFsAccess(PluginSpecificFsAccess fn);
ManagerOption WithPluginSpecificHostFuncs(PluginSpecificHostFuncs fn);

/// The manifest of a WebAssembly file and the names it exports.
struct PluginMeta {
  types::PluginInfo record;
  std::vector<std::string> functions;
};

/// The data of a successful install preparation.
struct PreparedInstall {
  types::PluginInfo NewPlugin;
  std::optional<types::PluginInfo> OldPlugin;
  static void Describe(rec::Record<PreparedInstall>& r);
};

/// What a new manifest adds to an installed plugin's resources.
struct CapabilityDelta {
  std::vector<types::NetworkTargetRule> AddedNetworkTargets;
  std::vector<std::string> AddedFsWritePaths;
  std::vector<std::string> AddedSecretGrants;
  bool AddedMarketData = false;
  bool IsEmpty() const;
  static void Describe(rec::Record<CapabilityDelta>& r);
};
CapabilityDelta ComputeCapabilityDelta(const types::ResourceAccess& installed, const types::ResourceAccess& next);

/// Cleans every host path and makes it absolute. With a base, paths that
/// are the base or lie below it stay; any other is moved into the base
/// (ResolvePathOverlap). Guest paths stay. None when nothing remains.
/// Failure: "failed to resolve base path: %w".
/// No error when `plugin_id` satisfies the plugin ID rule (3 to 256 of
/// a-z, 0-9, "_" and "-"), else "invalid plugin ID %q". Every path made from
/// a plugin ID is made after this check.
global::Error CheckPluginID(const std::string& plugin_id);

global::Result<std::optional<FsAccessMap>> SanitizeHostFsPaths(const FsAccessMap& paths,
                                                               const std::optional<std::string>& base);
/// Creates each host directory (with missing parents, mode 0755) and adds
/// the pair to the manifest's mounts: "failed to create directory '%s': %w".
global::Error MountPaths(const FsAccessMap& paths, wasm::plugin::Manifest& m);
/// `path` moved into `base` (both absolute): the components after the ones
/// they share are joined below the base; an ancestor of the base is the base.
std::string ResolvePathOverlap(const std::string& base, const std::string& path);

class AppPluginManager : public std::enable_shared_from_this<AppPluginManager> {
 public:
  const std::string& AppID() const { return app_id_; }
  /// The logger of the app's plugin routes: their failures carry the app ID
  /// as their tag.
  const ::logging::Logger& AppLog() const { return app_log_; }
  conf::Config& Settings() const { return *cfg_; }
  const std::vector<PluginSpec>& Specs() const { return specs_; }
  PluginLoader* Loader() const { return loader_.get(); }

  /// Defines the per-app plugin settings in the app's store.
  void SetupSettings();

  // ---- records and instances ----
  /// The record of `plugin_id`, of any app: "failed to find plugin with ID '%s': %w".
  global::Result<types::PluginInfo> GetPluginInfo(const std::string& plugin_id) const;
  /// A fresh record read, the recipe's host functions and then `extra`, one
  /// counted instantiation, and the loader's instance. The caller closes it.
  global::Result<std::shared_ptr<instance::SafePlugin>> GetPluginInstanceWithRecipe(
      const context::Context& c, const std::string& plugin_id, const types::RecipeContext& rctx,
      const std::vector<HostFunction>& extra = {});
  /// The same wrapped in a PluginInstance with `options`.
  global::Result<std::unique_ptr<instance::PluginInstance>> GetPluginInstanceWrappedWithRecipe(
      const context::Context& c, const std::string& plugin_id, const types::RecipeContext& rctx,
      std::vector<instance::PluginInstanceOption> options, const std::vector<HostFunction>& extra = {});
  /// Records matching every given kind; empty strings are ignored. Failure:
  /// code 1000 "Failed to fetch plugins".
  global::Result<std::vector<types::PluginInfo>> ListPlugins(const std::vector<std::string>& categories,
                                                             const std::vector<std::string>& features,
                                                             const std::vector<std::string>& app_ids) const;

  // ---- recipes ----
  global::Error RegisterRecipe(types::PluginRecipe recipe);
  std::optional<types::PluginRecipe> GetRecipe(const std::string& category) const;
  bool HasRecipe(const std::string& category) const;

  // ---- plugin file system ----
  /// <app data>/<app ID>/<plugins.dirname>/<plugin ID>_fs.
  std::string GetFsAccessBasePath(const types::PluginInfo& record) const;
  /// The app's plugin directory: <app data>/<app ID>/<plugins.dirname>.
  std::string PluginRoot() const;
  /// The record's write paths confined to its area (only cleaned when its
  /// plugin ID is listed in plugins.allowOutsidePaths); none without any.
  /// Fails for a plugin ID that breaks the plugin ID rule, since the area's
  /// path is made from it.
  global::Result<std::optional<FsAccessMap>> ConfinedFsAccess(const types::PluginInfo& record) const;

  // ---- installing ----
  /// The manifest of the file, read with no-op host functions. The module
  /// runs on behalf of `c` (a request: its hang-up or the server's shutdown
  /// stops it) and at most kInstantiateTimeout to start and
  /// instance::kDefaultCallTimeout for `meta`. A manifest that asks for
  /// write paths under a plugin ID that breaks the plugin ID rule fails
  /// ("failed to sanitize fs write access paths: invalid plugin ID %q")
  /// before any path is made from it.
  global::Result<PluginMeta> GetMetaByPath(const std::string& path,
                                           const context::Context& c = context::Background()) const;
  /// Checks a plugin file against the app; failures are ExtErrors (1009 for
  /// a plugin that does not fit, 1000 for the server's).
  global::Result<PreparedInstall> PrepareInstallFromPath(const std::string& path, const std::string& install_source,
                                                         const std::string& source_repo_url,
                                                         const context::Context& c = context::Background()) const;
  /// Installs (true) or updates (false) the record's file and row.
  global::Result<bool> ApplyInstall(types::PluginInfo record);

  /// Remembers that `user_id` prepared an install of `path` from that
  /// source; confirm accepts only such paths. `cleanup_dir`, when not empty,
  /// is removed when the entry is forgotten.
  void RememberPrepared(std::uint64_t user_id, const std::string& path, const std::string& install_source,
                        const std::string& source_repo_url, const std::string& cleanup_dir);

  /// Mounts the per-app plugin routes on `group`.
  void RegisterRoutes(web::RouteGroup& group);

  /// The app's stream connection manager, made on the first request (once,
  /// also when first requests race).
  std::shared_ptr<ws::Manager> GetWebSocketManager();

  // Internals shared by the handlers of this package.
  struct Pending {
    std::uint64_t user_id = 0;
    std::string path;
    std::string install_source;
    std::string source_repo_url;
    std::string cleanup_dir;
  };
  /// The entry `user_id` prepared for `path`, if any.
  std::optional<Pending> FindPrepared(std::uint64_t user_id, const std::string& path);
  /// Drops the entry and removes its clean-up directory.
  void ForgetPrepared(std::uint64_t user_id, const std::string& path);
  /// Copies the picker file `browse` (opened through the picker's root, so a
  /// link out of it is refused) into a new directory below the plugin root;
  /// returns (file, directory).
  global::Result<std::pair<std::string, std::string>> StageFromPicker(const std::string& browse) const;
  /// Serialises installs (one plugin ID never gets two records).
  static std::mutex& InstallMutex();
  const PluginSpecificHostFuncs& SpecificHostFuncs() const { return specific_host_funcs_; }
  const PluginSpecificFsAccess& SpecificFsAccess() const { return fs_access_; }
  const std::vector<HostFunction>& CommonHostFunctions() const { return host_functions_; }
  std::mutex& SandboxMutex(std::uint64_t user_id);

 private:
  friend std::shared_ptr<AppPluginManager> NewAppPluginManager(std::string, conf::Config&, std::vector<ManagerOption>);
  friend ManagerOption WithPluginSpecs(std::vector<PluginSpec>);
  friend ManagerOption WithPluginSpecificFsAccess(PluginSpecificFsAccess);
  friend ManagerOption WithPluginSpecificHostFuncs(PluginSpecificHostFuncs);
  AppPluginManager() = default;
  void CreateLoader();

  // ---- routes: each file's table, mounted by RegisterRoutes; the admin
  // group's routes are for roles that allow everything ----
  global::Error MountInstallRoutes(web::RouteGroup& group, web::RouteGroup& admin);
  global::Error MountTestRunRoutes(web::RouteGroup& group, web::RouteGroup& admin);
  global::Error MountRepoInstallRoutes(web::RouteGroup& group, web::RouteGroup& admin);
  global::Error MountCreateRoute(web::RouteGroup& admin);
  void RouteList(web::Ctx& c);
  void RouteSpecs(web::Ctx& c);
  void RouteInstall(web::Ctx& c);
  void RouteInstallConfirm(web::Ctx& c);
  void RouteDelete(web::Ctx& c);
  void RouteConfig(web::Ctx& c);
  void RouteTestRunMeta(web::Ctx& c);
  void RouteTestRun(web::Ctx& c);
  void RouteSandboxCreate(web::Ctx& c);
  void RouteSandboxGet(web::Ctx& c);
  void RouteSandboxRemove(web::Ctx& c);
  void RouteInstallFromRepo(web::Ctx& c);
  void RouteResolveRequired(web::Ctx& c);
  void RouteCreate(web::Ctx& c);

  std::string app_id_;
  ::logging::Logger app_log_;
  conf::Config* cfg_ = nullptr;
  std::vector<HostFunction> host_functions_;
  PluginSpecificHostFuncs specific_host_funcs_;
  PluginSpecificFsAccess fs_access_;
  std::vector<PluginSpec> specs_;
  AppRecipeRegistry recipes_;
  std::unique_ptr<PluginLoader> loader_;

  std::once_flag ws_once_;
  std::shared_ptr<ws::Manager> ws_manager_;

  std::mutex pending_mu_;
  std::vector<Pending> pending_;

  std::mutex sandbox_mu_;
  std::map<std::uint64_t, std::unique_ptr<std::mutex>> sandbox_locks_;
};

/// Makes the manager, files it in the registry (replacing one of the same
/// app ID), registers the plugin gauges once per process, defines the
/// settings (again for every new user) and creates the loader.
std::shared_ptr<AppPluginManager> NewAppPluginManager(std::string app_id, conf::Config& cfg,
                                                      std::vector<ManagerOption> options = {});

/// Checks a downloaded data artifact against the category registered for
/// the manager's app and builds its prepared record from the repository
/// entry's manifest. Failures are ExtErrors of code 1009.
global::Result<PreparedInstall> PrepareDataInstallFromPath(const AppPluginManager& m, const std::string& path,
                                                           const std::string& install_source,
                                                           const std::string& source_repo_url,
                                                           const plugin_common::meta::Meta& meta);

/// The words of `text` (split at white space, ".", "_" and "-") joined
/// into one capitalised identifier: "spot_rates-eu" gives "SpotRatesEu".
std::string CamelCase(std::string_view text);
/// A JSON object as a YAML document under the same keys; "" for anything
/// else.
std::string RecordYAML(const json::Value& record);

/// The registry.
struct ManagerState;
/// Installs an empty registry of app plugin managers for the owner's
/// lifetime; the managers end with it.
global::Installed<ManagerState> InstallManagerState();

std::shared_ptr<AppPluginManager> GetManager(const std::string& app_id);
/// Calls `visit` for every registered manager under the registry's read
/// lock; `visit` must not create managers.
void RangeManagers(const std::function<void(const std::string&, AppPluginManager&)>& visit);

// ---- statistics ----

struct PluginStatsSummary {
  std::int64_t Instantiations = 0;
  std::int64_t CompileCacheHits = 0;
  std::int64_t CallsTotal = 0;
  std::int64_t CallsErrors = 0;
  std::int64_t RateLimitDenied = 0;
  std::int64_t WSConnections = 0;
  static void Describe(rec::Record<PluginStatsSummary>& r);
};

struct CacheSnapshot {
  int CompiledEntries = 0;
  int MaxCompiled = 0;
  std::int64_t Hits = 0;
  std::int64_t Misses = 0;
  std::int64_t Evictions = 0;
  static void Describe(rec::Record<CacheSnapshot>& r);
};

struct PluginStatRowExt {
  std::string PluginID;
  std::string Category;
  std::string Name;
  std::string Version;
  bool Enabled = false;
  bool Blocked = false;
  std::int64_t Calls = 0;
  std::int64_t Errors = 0;
  std::int64_t LastUsedMs = 0;
  static void Describe(rec::Record<PluginStatRowExt>& r);
};

struct PluginStatsResponse {
  PluginStatsSummary Summary;
  CacheSnapshot Cache;
  std::vector<PluginStatRowExt> Plugins;
  static void Describe(rec::Record<PluginStatsResponse>& r);
};

PluginStatsSummary GetSummary();
/// The report of POST /plugins/stats.
global::Result<PluginStatsResponse> BuildStats();
/// POST /plugins/stats on `group` (the administrators' /api group).
void RegisterStatsRoute(web::RouteGroup& group);
/// The seven plugin gauges of the process monitor, once per monitor. Calls
/// must not overlap (NewAppPluginManager serialises them).
void RegisterPluginGauges();

/// Answers 403 and stops unless the caller's role allows everything.
bool RequireAllowAll(web::Ctx& c);

}  // namespace pluginmgr
