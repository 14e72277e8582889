#include "pluginmgr/manager/manager.hpp"

#include "global/slot.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "accessctl/access.hpp"
#include "conf/setting.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "files/files.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/package_log.hpp"
#include "global/readjson.hpp"
#include "global/slot.hpp"
#include "global/validate.hpp"
#include "pluginmgr/internal/log.hpp"
#include "pluginmgr/keys.hpp"
#include "pluginmgr/logging/logging.hpp"
#include "pluginmgr/pstats/pstats.hpp"
#include "querybuilder/querybuilder.hpp"
#include "web/routes.hpp"

namespace pluginmgr {

namespace fs = std::filesystem;

// ---- records ----

void ExportedFuncArg::Describe(rec::Record<ExportedFuncArg>& r) {
  r.Name("pluginmgr.ExportedFuncArg");
  r.Field("Name", &ExportedFuncArg::Name).Json("name");
  r.Field("Type", &ExportedFuncArg::Type).Json("type");
  r.Field("Description", &ExportedFuncArg::Description).Json("description");
  r.Field("Required", &ExportedFuncArg::Required).Json("required");
}

void ExportedFunc::Describe(rec::Record<ExportedFunc>& r) {
  r.Name("pluginmgr.ExportedFunc");
  r.Field("Name", &ExportedFunc::Name).Json("name");
  r.Field("Description", &ExportedFunc::Description).Json("description");
  r.Field("Args", &ExportedFunc::Args).Json("args");
}

void PluginSpec::Describe(rec::Record<PluginSpec>& r) {
  r.Name("pluginmgr.PluginSpec");
  r.Field("Category", &PluginSpec::Category).Json("category");
  r.Field("Description", &PluginSpec::Description).Json("description");
  r.Field("ExportedFunctions", &PluginSpec::ExportedFunctions).Json("exportedFunctions");
}

const std::vector<ExportedFunc>& BaseExportedFunctions() {
  static const std::vector<ExportedFunc> kBase = {
      {.Name = "meta", .Description = "Get plugin metadata including inputs, outputs, and resource requirements"},
      {.Name = "get_configuration_fields", .Description = "Get configuration field definitions for the node"},
      {.Name = "init", .Description = "Initialize the plugin with configuration"},
      {.Name = "handle_command", .Description = "Handle a command sent to the plugin"},
      {.Name = "shutdown", .Description = "Shutdown the plugin and cleanup resources"},
  };
  return kBase;
}

// ---- settings ----

namespace {

conf::ValidationRule Rule(const char* rule, int value, const char* message) {
  return {.Rule = rule, .Value = value, .Message = message};
}

conf::Setting Def(std::string_view key, const char* label, const char* type, json::Value def, bool per_user,
                  int order) {
  conf::Setting s;
  s.Key = std::string(key);
  s.Label = label;
  s.Type = type;
  s.Value = def;
  s.DefaultValue = std::move(def);
  s.IsUserSpecific = per_user;
  s.Order = order;
  s.Category = "Plugins";
  return s;
}

}  // namespace

void SetupGlobalSettings() {
  std::vector<conf::Setting> defs;
  {
    auto s = Def(kLogRetentionHours.name, "Plugin Log Retention Period", conf::kTypeInt, kLogRetentionHours.fallback, false, 1);
    s.Advanced = true;
    s.Options = {{"unit", "hours"}};
    s.ValidationRules = {Rule("min", 1, "The minimum is 1 hour."),
                         Rule("max", 672, "The maximum is 672 hours (4 weeks).")};
    s.Description = "The duration for which plugin logs are retained.";
    defs.push_back(std::move(s));
  }
  {
    auto s = Def(kLogsCountToKeep.name, "Plugins Logs Count To Keep", conf::kTypeInt, kLogsCountToKeep.fallback, false, 2);
    s.Advanced = true;
    s.Options = {{"unit", "entries"}};
    s.ValidationRules = {Rule("min", 0, "The minimum is 0 entries."),
                         Rule("max", 9999, "The maximum is 9999 entries.")};
    s.Description = "The number of plugin logs to keep.";
    defs.push_back(std::move(s));
  }
  {
    auto s = Def(kRepositories.name, "Plugin Repositories", conf::kTypeKeyVal, json::Value::object(), true, 1);
    s.GuiType = "pluginRepoDirectory";
    s.Version = 2;
    s.Description =
        "A list of plugin repositories to use when searching for and installing plugins. **Use at your own risk! "
        "Only add trusted repositories.**";
    defs.push_back(std::move(s));
  }
  {
    auto s = Def(kUpdateCheckIntervalHours.name, "Plugin Update Check Interval", conf::kTypeInt,
                 kUpdateCheckIntervalHours.fallback, false, 3);
    s.Advanced = true;
    s.Options = {{"unit", "hours"}};
    s.ValidationRules = {Rule("min", 0, "Set to 0 to disable update checks."),
                         Rule("max", 168, "The maximum is 168 hours (1 week).")};
    s.Description =
        "How often to poll plugin repositories for available updates. Set to 0 to disable automatic update checks.";
    defs.push_back(std::move(s));
  }
  {
    auto s = Def(kRepoCredentials.name, "Plugin Repository Credentials", conf::kTypeKeyVal,
                 json::Value::object(), true, 4);
    s.Advanced = true;
    s.HideFromSettingsUI = true;
    s.Encrypted = true;
    s.Description =
        "HMAC API key/secret pairs for authenticating against private plugin repositories. Values are encrypted at "
        "rest.";
    defs.push_back(std::move(s));
  }
  {
    auto s = Def(kTrustStore.name, "Plugin Trust Store", conf::kTypeKeyVal,
                 json::Value{{"repos", json::Value::object()}}, true, 5);
    s.Advanced = true;
    s.HideFromSettingsUI = true;
    s.Encrypted = true;
    s.Description =
        "Trusted plugin repository signing keys (repo URL -> pinned ed25519 pubkey + signature policy). Drives "
        "host-side index verification.";
    defs.push_back(std::move(s));
  }
  conf::Instance(conf::kCoreAppID).EnsureSettings(defs);
}

void AppPluginManager::SetupSettings() {
  const std::string link = global::Sprintf("(/views/settings/global/!%s-plugins-dirname)", app_id_);
  std::vector<conf::Setting> defs;
  {
    auto s = Def(kDirname.name, "Plugin Directory Name", conf::kTypeString, kDirname.fallback, false, 2);
    s.Advanced = true;
    s.Version = 2;
    s.Description = "Plugins are stored in this subdirectory of the application's appdata folder.";
    defs.push_back(std::move(s));
  }
  {
    auto s = Def(kAllowOutsidePaths.name,
                 "",
                 conf::kTypeStrings, json::Value::array(), false, 3);
    s.Label = "List of Plugin IDs that are allowed to access paths outside of [plugins.dirname]" + link;
    s.Advanced = true;
    s.Version = 2;
    s.Options = {{"placeholder", "Enter Plugin ID"}};
    s.Description =
        "Any plugins listed here can setup file system access outside of the application's designated directory.";
    defs.push_back(std::move(s));
  }
  {
    auto s = Def(kCacheDirname.name, "Plugin Compile Cache Directory", conf::kTypeString, kCacheDirname.fallback, false, 4);
    s.Advanced = true;
    s.HideFromSettingsUI = true;
    s.RequiresRestart = true;
    s.Version = 2;
    s.Description = "Folder name for the compiler cache. This folder is created under [plugins.dirname]" + link + ".";
    defs.push_back(std::move(s));
  }
  {
    auto s = Def(kMaxMemoryInstances.name, "Max Memory Plugin Instances", conf::kTypeInt, kMaxMemoryInstances.fallback, false, 5);
    s.Advanced = true;
    s.RequiresRestart = true;
    s.Version = 2;
    s.Description =
        "The maximum number of compiled WASM plugin instances to keep cached in memory before tearing them down.";
    defs.push_back(std::move(s));
  }
  {
    auto s = Def(kTopPanelHeight.name, "Plugin Manager Top Panel Height", conf::kTypeString, kTopPanelHeight.fallback, true, 0);
    s.Advanced = true;
    s.HideFromSettingsUI = true;
    defs.push_back(std::move(s));
  }
  {
    auto s = Def(kLogPanelLeftWidth.name, "Plugin Log Panel Width", conf::kTypeString, kLogPanelLeftWidth.fallback, true, 0);
    s.Advanced = true;
    s.HideFromSettingsUI = true;
    defs.push_back(std::move(s));
  }
  {
    auto s = Def(kLogTimestampFormat.name, "Plugin Log Timestamp Format", conf::kTypeString,
                 kLogTimestampFormat.fallback, true, 5);
    s.Version = 2;
    defs.push_back(std::move(s));
  }
  {
    // Stored as an object: the keyval type holds maps only; an empty one
    // reads as no entries.
    auto s = Def(kSandboxEntries.name, "Plugin Sandbox Entries", conf::kTypeKeyVal, json::Value::object(), true, 0);
    s.Category = "Entries";
    s.Advanced = true;
    s.HideFromSettingsUI = true;
    s.Encrypted = true;
    s.Description = "Stores command configurations for the plugin sandbox editor so they can be reused.";
    defs.push_back(std::move(s));
  }
  cfg_->EnsureSettings(defs);
}

// ---- registry ----

struct ManagerState {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<AppPluginManager>> managers;
  // Serialises installs across the apps' managers (one plugin ID never gets
  // two records).
  std::mutex install_mu;
  // Serialises the managers' check-and-register of the monitor's gauges.
  std::mutex gauges_mu;
};

namespace {

ManagerState& TheRegistry() { return global::SlotOf<ManagerState>().Get(); }

}  // namespace

global::Installed<ManagerState> InstallManagerState() { return global::Install<ManagerState>(); }

std::mutex& AppPluginManager::InstallMutex() { return TheRegistry().install_mu; }

std::shared_ptr<AppPluginManager> GetManager(const std::string& app_id) {
  auto& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.managers.find(app_id);
  return it == r.managers.end() ? nullptr : it->second;
}

void RangeManagers(const std::function<void(const std::string&, AppPluginManager&)>& visit) {
  auto& r = TheRegistry();
  std::shared_lock lock(r.mu);
  for (const auto& [id, m] : r.managers) visit(id, *m);
}

ManagerOption WithPluginSpecs(std::vector<PluginSpec> specs) {
  return [specs = std::move(specs)](AppPluginManager& m) { m.specs_ = specs; };
}
ManagerOption WithPluginSpecificFsAccess(PluginSpecificFsAccess fn) {
  return [fn = std::move(fn)](AppPluginManager& m) { m.fs_access_ = fn; };
}
ManagerOption WithPluginSpecificHostFuncs(PluginSpecificHostFuncs fn) {
  return [fn = std::move(fn)](AppPluginManager& m) { m.specific_host_funcs_ = fn; };
}

std::shared_ptr<AppPluginManager> NewAppPluginManager(std::string app_id, conf::Config& cfg,
                                                      std::vector<ManagerOption> options) {
  std::shared_ptr<AppPluginManager> m(new AppPluginManager());
  m->app_id_ = std::move(app_id);
  m->app_log_ = ::logging::Tagged(m->app_id_);
  m->cfg_ = &cfg;
  m->specific_host_funcs_ = [](const types::PluginInfo&, const SandboxRun&) {
    return global::Result<std::vector<HostFunction>>(std::vector<HostFunction>{});
  };
  for (auto& o : options) o(*m);
  {
    auto& r = TheRegistry();
    std::unique_lock lock(r.mu);
    r.managers[m->app_id_] = m;
  }
  {
    std::lock_guard gauges(TheRegistry().gauges_mu);
    RegisterPluginGauges();
  }
  std::weak_ptr<AppPluginManager> weak = m;
  events::Default().Subscribe<events::UserRegistered>([weak](const events::UserRegistered&) {
    if (auto self = weak.lock()) self->SetupSettings();
  });
  // The installed-plugin table is shared by every app's manager.
  if (auto h = db::MainDB()) db::EnsureTable<types::PluginInfo>(&h);
  m->SetupSettings();
  m->CreateLoader();
  return m;
}

void AppPluginManager::CreateLoader() {
  std::vector<PluginLoaderOption> opts;
  const std::string dirname = cfg_->Get(0, kDirname);
  const std::string cache_dirname = cfg_->Get(0, kCacheDirname);
  if (!dirname.empty() && !cache_dirname.empty()) {
    const std::string dir = files::AppDataDir(app_id_, {dirname, cache_dirname});
    if (auto err = files::EnsureAppDir(app_id_, {dirname, cache_dirname})) {
      AppLog().Warnf("Failed to create plugin cache directory '%s'. Compilation cache disabled: %v", dir, err);
    } else {
      opts.push_back(WithCache(dir));
    }
  }
  if (const std::int64_t n = cfg_->Get(0, kMaxMemoryInstances); n > 0) {
    opts.push_back(WithMaxCompiledPlugins(static_cast<int>(std::min<std::int64_t>(n, 1 << 20))));
  }
  if (!host_functions_.empty()) opts.push_back(WithHostFunctions(host_functions_));
  if (fs_access_) {
    opts.push_back(WithManifestCallback(
        [fs_access = fs_access_](const types::PluginInfo& record, wasm::plugin::Manifest& m) -> global::Error {
          auto paths = fs_access(record);
          if (!paths.ok()) return paths.error();
          if (!*paths) return {};
          return MountPaths(**paths, m);
        }));
  }
  auto loader = NewPluginLoader(std::move(opts));
  if (!loader.ok()) {
    Log().Fatalf("failed to create plugin loader: %v", loader.error());
    return;
  }
  loader_ = std::move(*loader);
}

// ---- records and instances ----

global::Result<types::PluginInfo> AppPluginManager::GetPluginInfo(const std::string& plugin_id) const {
  auto h = db::MainDB();
  if (!h) return global::Errorf("failed to find plugin with ID '%s': %w", plugin_id, global::errs::kNotFound);
  auto r = h.First<types::PluginInfo>("plugin_id = ?", {plugin_id});
  if (!r.ok()) return global::Errorf("failed to find plugin with ID '%s': %w", plugin_id, r.error());
  return std::move(*r);
}

global::Result<std::shared_ptr<instance::SafePlugin>> AppPluginManager::GetPluginInstanceWithRecipe(
    const context::Context& c, const std::string& plugin_id, const types::RecipeContext& rctx,
    const std::vector<HostFunction>& extra) {
  auto record = GetPluginInfo(plugin_id);
  if (!record.ok()) return record.error();
  if (!record->Enabled) return global::Errorf("plugin '%s' is disabled", plugin_id);
  if (record->Blocked) return global::Errorf("plugin '%s' is blocked: %s", plugin_id, record->BlockedReason);
  auto recipe = ChooseRecipe(&recipes_, app_id_, *record);
  if (!recipe.ok()) return recipe.error();
  const std::string key = recipe->CacheKey(rctx, *record);
  auto fns = recipe->HostFuncFactory(rctx, *record);
  if (!fns.ok()) return global::Errorf("failed to create host functions for plugin '%s': %w", plugin_id, fns.error());
  std::vector<HostFunction> all = std::move(*fns);
  all.insert(all.end(), extra.begin(), extra.end());
  auto made = loader_->InstanceFromPlugin(c, key, {}, all, *record);
  if (made.ok()) pstats::RecordInstantiation();
  return made;
}

global::Result<std::unique_ptr<instance::PluginInstance>> AppPluginManager::GetPluginInstanceWrappedWithRecipe(
    const context::Context& c, const std::string& plugin_id, const types::RecipeContext& rctx,
    std::vector<instance::PluginInstanceOption> options, const std::vector<HostFunction>& extra) {
  auto safe = GetPluginInstanceWithRecipe(c, plugin_id, rctx, extra);
  if (!safe.ok()) return safe.error();
  auto record = GetPluginInfo(plugin_id);
  if (!record.ok()) {
    (*safe)->Close(c);
    return record.error();
  }
  auto inst = instance::NewPluginInstance(c, *safe, instance::AsPluginInfo(*record), std::move(options));
  if (!inst.ok()) {
    (*safe)->Close(c);
    return global::Errorf("failed to wrap plugin instance for '%s': %w", plugin_id, inst.error());
  }
  return std::move(*inst);
}

namespace {

const querybuilder::QueryBuilder& ListQueryBuilder() {
  static const querybuilder::QueryBuilder kBuilder = [] {
    querybuilder::QueryBuilder b;
    b.AddField("category", {"IN"});
    b.AddFieldWithMapping("appId", "app_id", {"IN"});
    b.AddField("features", {"JSON_CONTAINS"});
    return b;
  }();
  return kBuilder;
}

json::Value NonEmpty(const std::vector<std::string>& v) {
  json::Value out = json::Value::array();
  for (const auto& s : v) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

}  // namespace

global::Result<std::vector<types::PluginInfo>> AppPluginManager::ListPlugins(
    const std::vector<std::string>& categories, const std::vector<std::string>& features,
    const std::vector<std::string>& app_ids) const {
  querybuilder::Query q = ListQueryBuilder().NewQuery();
  querybuilder::QueryRequest req;
  if (auto cats = NonEmpty(categories); !cats.empty()) {
    req.FilterGroup.Filters.push_back({.Field = "category", .Operator = "IN", .Value = cats});
  }
  if (auto ids = NonEmpty(app_ids); !ids.empty()) {
    req.FilterGroup.Filters.push_back({.Field = "appId", .Operator = "IN", .Value = ids});
  }
  querybuilder::FilterGroup feats{.Logic = "AND"};
  for (const auto& f : features) {
    if (!f.empty()) feats.Filters.push_back({.Field = "features", .Operator = "JSON_CONTAINS", .Value = f});
  }
  if (!feats.Filters.empty()) req.FilterGroup.Groups.push_back(std::move(feats));
  req.FilterGroup.Logic = "AND";
  q.SetRequest(std::move(req));
  q.NoPagination();
  auto fail = [&](global::Error cause) {
    return global::NewExtError(global::kCodeInternal, std::move(cause), "Failed to fetch plugins").LogTo(app_log_).ToError();
  };
  auto h = db::MainDB();
  if (!h) return fail(global::Error::New("main database not open"));
  auto page = querybuilder::Execute<types::PluginInfo>(q, h);
  if (!page.ok()) return fail(page.error());
  return std::move(page->Data);
}

// ---- recipes ----

global::Error AppPluginManager::RegisterRecipe(types::PluginRecipe recipe) {
  return recipes_.RegisterRecipe(std::move(recipe));
}
std::optional<types::PluginRecipe> AppPluginManager::GetRecipe(const std::string& category) const {
  return recipes_.GetRecipe(category);
}
bool AppPluginManager::HasRecipe(const std::string& category) const { return recipes_.HasRecipe(category); }

// ---- plugin file system ----

std::string AppPluginManager::PluginRoot() const {
  return files::AppDataDir(app_id_, {cfg_->Get(0, kDirname)});
}

std::string AppPluginManager::GetFsAccessBasePath(const types::PluginInfo& record) const {
  return files::AppDataDir(app_id_, {cfg_->Get(0, kDirname), global::Sprintf("%s_fs", record.PluginID)});
}

global::Error CheckPluginID(const std::string& plugin_id) {
  if (!global::Validator::Shared().Var(plugin_id, "pluginId").empty()) {
    return global::Errorf("invalid plugin ID %q", plugin_id);
  }
  return {};
}

global::Result<std::optional<FsAccessMap>> AppPluginManager::ConfinedFsAccess(const types::PluginInfo& record) const {
  if (record.Resources.FsWriteAccess.empty()) return std::optional<FsAccessMap>{};
  if (auto err = CheckPluginID(record.PluginID)) return err;
  const auto outside = cfg_->Get(0, kAllowOutsidePaths);
  if (std::find(outside.begin(), outside.end(), record.PluginID) != outside.end()) {
    return SanitizeHostFsPaths(record.Resources.FsWriteAccess, std::nullopt);
  }
  return SanitizeHostFsPaths(record.Resources.FsWriteAccess, GetFsAccessBasePath(record));
}

namespace {

std::vector<std::string> Components(const std::string& p) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

global::Result<std::string> CleanAbsolute(const std::string& p) {
  std::error_code ec;
  fs::path a = fs::absolute(fs::path(p), ec);
  if (ec) return global::Error::New(ec.message());
  std::string s = a.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

global::Error MountPaths(const FsAccessMap& paths, wasm::plugin::Manifest& m) {
  for (const auto& [host, guest] : paths) {
    std::error_code ec;
    fs::create_directories(host, ec);
    if (ec) return global::Errorf("failed to create directory '%s': %w", host, global::Error::New(ec.message()));
    m.allowed_paths[host] = guest;
  }
  return {};
}

std::string ResolvePathOverlap(const std::string& base, const std::string& path) {
  const auto b = Components(base);
  const auto p = Components(path);
  std::size_t common = 0;
  while (common < b.size() && common < p.size() && b[common] == p[common]) common++;
  // An ancestor of the base (the root included) is the base itself.
  if (common == p.size()) return base;
  fs::path out(base);
  if (common == 0) {
    std::string rest = path;
    if (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
    return (out / rest).lexically_normal().string();
  }
  for (std::size_t i = common; i < p.size(); i++) out /= p[i];
  return out.string();
}

global::Result<std::optional<FsAccessMap>> SanitizeHostFsPaths(const FsAccessMap& paths,
                                                               const std::optional<std::string>& base) {
  std::optional<std::string> clean_base;
  if (base) {
    auto b = CleanAbsolute(*base);
    if (!b.ok()) return global::Errorf("failed to resolve base path: %w", b.error());
    clean_base = *b;
  }
  FsAccessMap out;
  for (const auto& [host, guest] : paths) {
    auto p = CleanAbsolute(host);
    if (!p.ok() || host.empty()) continue;
    if (!clean_base) {
      out[*p] = guest;
    } else if (*p == *clean_base || p->rfind(*clean_base + "/", 0) == 0) {
      out[*p] = guest;
    } else {
      out[ResolvePathOverlap(*clean_base, *p)] = guest;
    }
  }
  if (out.empty()) return std::optional<FsAccessMap>{};
  return std::optional<FsAccessMap>(std::move(out));
}

// ---- stream connections ----

std::shared_ptr<ws::Manager> AppPluginManager::GetWebSocketManager() {
  std::call_once(ws_once_, [this] { ws_manager_ = std::make_shared<ws::Manager>(); });
  return ws_manager_;
}

std::mutex& AppPluginManager::SandboxMutex(std::uint64_t user_id) {
  std::lock_guard lock(sandbox_mu_);
  auto& slot = sandbox_locks_[user_id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// ---- routes ----

bool RequireAllowAll(web::Ctx& c) {
  if (accessctl::IsAllowAll(accessctl::CurrentRoleID(c))) return true;
  c.Status(403);
  c.StopExecution();
  return false;
}

namespace {

struct ListRequest {
  std::vector<std::string> Categories;
  std::vector<std::string> Features;
  std::vector<std::string> AppIDs;
  static void Describe(rec::Record<ListRequest>& r) {
    r.Name("pluginmgr.listRequest");
    r.Field("Categories", &ListRequest::Categories).Json("categories");
    r.Field("Features", &ListRequest::Features).Json("features");
    r.Field("AppIDs", &ListRequest::AppIDs).Json("appIds");
  }
};

}  // namespace

void AppPluginManager::RouteList(web::Ctx& c) {
  ListRequest req;
  if (!global::ReadJSON(c, req, {.skip_validation = true})) return;
  std::vector<std::string> ids = req.AppIDs;
  if (ids.empty()) ids = {AppID()};
  if (ids.size() == 1 && ids[0] == "*") ids.clear();
  auto list = ListPlugins(req.Categories, req.Features, ids);
  if (!list.ok()) {
    global::ReplyWith(global::ToExtError(list.error(), "Failed to fetch plugins"), c);
    return;
  }
  global::ReplyOK(c, *list);
}

void AppPluginManager::RouteSpecs(web::Ctx& c) {
  if (Specs().empty()) {
    global::ReplyOK(c);
    return;
  }
  global::ReplyOK(c, Specs());
}

void AppPluginManager::RegisterRoutes(web::RouteGroup& group) {
  static constexpr web::Route<AppPluginManager> kRoutes[] = {
      {"POST", "/plugins/list", &AppPluginManager::RouteList},
      {"GET", "/plugins/specs", &AppPluginManager::RouteSpecs},
  };
  if (auto err = web::Mount(group, weak_from_this(), kRoutes)) {
    AppLog().Errorf("Failed to mount the plugin routes: %v", err);
    return;
  }
  // Routes that run code on the server or show every user's plugin output
  // are for roles that allow everything.
  web::RouteGroup admin = group.Group("");
  admin.Use([](web::Ctx& c) {
    if (RequireAllowAll(c)) c.Next();
  });
  global::Error err = MountInstallRoutes(group, admin);
  if (!err) err = MountTestRunRoutes(group, admin);
  if (!err) err = MountRepoInstallRoutes(group, admin);
  if (!err) err = MountCreateRoute(admin);
  if (err) {
    AppLog().Errorf("Failed to mount the plugin routes: %v", err);
    return;
  }
  logging::RegisterLogRoutes(admin, app_id_);
}

}  // namespace pluginmgr
