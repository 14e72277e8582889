#include "appcore/registry.hpp"

#include <algorithm>
#include <cctype>

#include "accessctl/access.hpp"
#include "appcore/internal/log.hpp"
#include "appcore/keys.hpp"
#include "applog/applog.hpp"
#include "conf/config.hpp"
#include "conf/rotation.hpp"
#include "db/db.hpp"
#include "db/store.hpp"
#include "events/bus.hpp"
#include "externalapi/manager.hpp"
#include "global/ext_error.hpp"
#include "global/format.hpp"
#include "global/logging.hpp"
#include "global/readjson.hpp"
#include "session/session.hpp"
#include "ws/ws.hpp"

namespace apps {

// ---- records ----

void AppNavEntry::Describe(rec::Record<AppNavEntry>& r) {
  r.Name("apps.AppNavEntry");
  r.Field("Label", &AppNavEntry::Label).Json("label");
  r.Field("Path", &AppNavEntry::Path).Json("path");
  r.Field("Icon", &AppNavEntry::Icon).Json("icon");
  r.Field("Default", &AppNavEntry::Default).Json("default");
}

void AppCmdPaletteEntry::Describe(rec::Record<AppCmdPaletteEntry>& r) {
  r.Name("apps.AppCmdPaletteEntry");
  r.Field("ID", &AppCmdPaletteEntry::ID).Json("id");
  r.Field("Label", &AppCmdPaletteEntry::Label).Json("label");
}

void UiScript::Describe(rec::Record<UiScript>& r) {
  r.Name("apps.UiScript");
  r.Field("Script", &UiScript::Script).Json("script");
}

void RequiredPlugin::Describe(rec::Record<RequiredPlugin>& r) {
  r.Name("apps.RequiredPlugin");
  r.Field("PluginID", &RequiredPlugin::PluginID).Json("pluginId");
  r.Field("Category", &RequiredPlugin::Category).Json("category");
  r.Field("MinVersion", &RequiredPlugin::MinVersion).Json("minVersion").OmitEmpty();
  r.Field("AutoInstall", &RequiredPlugin::AutoInstall).Json("autoInstall");
  r.Field("Reason", &RequiredPlugin::Reason).Json("reason").OmitEmpty();
}

void AppState::Describe(rec::Record<AppState>& r) {
  r.Name("apps.AppState").Table("app_states");
  r.Field("ID", &AppState::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("AppID", &AppState::AppID).Json("appId").Column("app_id").UniqueIndex("idx_app_user");
  r.Field("UserID", &AppState::UserID).Json("userId").Column("user_id").UniqueIndex("idx_app_user");
  r.Field("Enabled", &AppState::Enabled).Json("enabled").Column("enabled");
}

// ---- process-wide registry ----

struct State {
  std::shared_ptr<Registry> registry;
};

namespace {

State& St() { return global::SlotOf<State>().Get(); }

std::string CacheKey(std::uint64_t user_id, std::string_view app_id) {
  return global::Sprintf("%d:%s", user_id, app_id);
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

const std::string& Text(const json::Value& record, const char* key) {
  static const std::string kEmpty;
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get_ref<const std::string&>() : kEmpty;
}

// The user's role as the access check keeps it; 0 when the user cannot be
// read, which is granted nothing.
std::uint64_t RoleIDForUser(std::uint64_t user_id) {
  auto standing = accessctl::CachedUserStanding(user_id);
  return standing ? standing->role_id : 0;
}

bool RoleMayUse(std::uint64_t role_id, std::string_view app_id) {
  return accessctl::IsAllowAll(role_id) || accessctl::RoleHasApp(role_id, app_id);
}

json::Value AppsPush(std::vector<json::Value> list) {
  json::Value data = json::Value::object();
  data["apps"] = json::Value(std::move(list));
  return data;
}

global::Error Push(std::uint64_t user_id, std::string event, json::Value data) {
  return ws::UserMsg{.UserIDs = {user_id}, .Event = std::move(event), .Data = std::move(data)}.Send();
}

// The list a user's browsers show: every app in menu order, only those the
// role may use.
std::vector<json::Value> UserList(Registry& r, std::uint64_t user_id, std::uint64_t role_id) {
  return FilterAppsForRole(r.ListEnabled(user_id), role_id);
}

// The gateway's gate: apps it does not know pass; a known app needs the
// owner's role to be granted it and the owner to have it switched on.
bool ExtAppGate(std::string_view app_id, std::uint64_t user_id) {
  Registry* r = Get();
  if (r == nullptr || !r->Find(app_id)) return true;
  if (!RoleMayUse(RoleIDForUser(user_id), app_id)) return false;
  return r->IsEnabled(app_id, user_id);
}

std::vector<std::string> UsableApps(std::uint64_t user_id) {
  std::vector<std::string> out;
  for (const auto& rec : ExtAppsForUser(user_id)) {
    auto it = rec.find("enabled");
    if (it != rec.end() && it->is_boolean() && it->get<bool>()) out.push_back(Text(rec, "id"));
  }
  return out;
}

struct AppIDBody {
  std::string AppID;
  static void Describe(rec::Record<AppIDBody>& r) {
    r.Name("apps.AppIDBody");
    r.Field("AppID", &AppIDBody::AppID).Json("appId");
  }
};

void ListHandler(web::Ctx& c) {
  Registry* r = Get();
  std::uint64_t user_id = session::GetUserID(c);
  global::ReplyOK(c, json::Value(UserList(*r, user_id, accessctl::CurrentRoleID(c))));
}

void ActionHandler(web::Ctx& c) {
  Registry* r = Get();
  const std::uint64_t user_id = session::GetUserID(c);
  const std::uint64_t role_id = accessctl::CurrentRoleID(c);
  const std::string action(c.Param("action"));
  if (action != "enable" && action != "disable") {
    c.StopWithStatus(400);
    return;
  }
  AppIDBody body;
  if (!global::ReadJSON(c, body)) return;
  global::Error err;
  if (action == "enable") {
    if (!RoleMayUse(role_id, body.AppID)) {
      global::ReplyFail(c, Log(), global::kCodeNotAllowed, "Your role does not have access to this app.", {});
      return;
    }
    err = r->Enable(body.AppID, user_id);
  } else {
    err = r->Disable(body.AppID, user_id);
  }
  if (err) {
    global::ReplyFail(c, Log(), global::kCodeInternal, err.Text(), err);
    return;
  }
  const char* event = action == "enable" ? "app-enabled" : "app-disabled";
  if (auto perr = Push(user_id, event, AppsPush(UserList(*r, user_id, role_id))); perr) {
    Log().Warnf("%s push to user %d: %v", event, user_id, perr);
  }
  global::ReplyOK(c);
}

void ExtAppsHandler(web::Ctx& c) {
  const auto* key = c.LocalsAs<std::shared_ptr<const externalapi::APIKey>>("api_key");
  if (key == nullptr || !*key) {
    c.StopWithStatus(401);
    return;
  }
  global::ReplyOK(c, json::Value(ExtAppsForUser((*key)->UserID)));
}

void RegisterExtAppsEndpoint() {
  externalapi::Manager* m = externalapi::GetManager();
  if (m == nullptr) {
    Log().Errorf("Failed to register extapi apps endpoint: %v", "externalapi manager not initialized");
    return;
  }
  externalapi::EndpointConfig e;
  e.AppID = "apps";  // no registered app has this ID, so the app gate lets every key through
  e.AppScope = "meta";
  e.Method = "GET";
  e.Path = "/apps";
  e.Description = "List the apps the calling API key's user may use";
  e.Handler = ExtAppsHandler;
  e.Version = "v1";
  e.RateLimit = std::make_shared<externalapi::RateLimitConfig>(externalapi::RateLimitConfig{30, 60, "api_key"});
  e.RequireAuth = true;
  if (auto err = m->Gate().RegisterEndpoint(std::move(e)); err) {
    Log().Errorf("Failed to register extapi apps endpoint: %v", err);
  }
}

void Subscribe() {
  auto& bus = events::Default();
  bus.Subscribe<events::SettingChanged>([](const events::SettingChanged& e) {
    if (e.Key != global::Sprintf("%s.%s", conf::kCoreAppID, apps::kMenuAppsOrder.name)) return;
    Registry* r = Get();
    if (r == nullptr || e.User.ID == 0) return;
    if (auto err = Push(e.User.ID, "apps-changed", AppsPush(UserList(*r, e.User.ID, RoleIDForUser(e.User.ID))));
        err) {
      Log().Warnf("apps-changed push to user %d: %v", e.User.ID, err);
    }
  });
  bus.Subscribe<events::AppUpdated>([](const events::AppUpdated& e) {
    Registry* r = Get();
    if (r == nullptr) return;
    json::Value data = AppsPush(UserList(*r, e.UserID, RoleIDForUser(e.UserID)));
    data["appId"] = e.AppID;
    if (auto err = Push(e.UserID, "apps-changed", std::move(data)); err) {
      Log().Warnf("apps-changed push to user %d: %v", e.UserID, err);
    }
  });
  bus.Subscribe<events::UserRegistered>([](const events::UserRegistered& e) {
    Registry* r = Get();
    if (r == nullptr) return;
    auto defaults = conf::Instance(conf::kCoreAppID).Get(0, apps::kRegistrationDefaultApps);
    for (const auto& app_id : defaults) {
      // The defaults may name apps of another edition.
      if (!RoleMayUse(e.RoleID, app_id) || r->Find(app_id) == nullptr) continue;
      if (auto err = r->Enable(app_id, e.UserID); err) {
        Log().Warnf("default app %s for user %d: %v", app_id, e.UserID, err);
      }
    }
  });
}

}  // namespace

const global::Error ErrUnknownApp = global::Error::New("app not registered");

Registry* Get() { return St().registry.get(); }

global::Installed<State> InstallState() { return global::Install<State>(); }

void Init(const InitOptions& options) {
  db::EnsureTable<AppState>();
  St().registry = std::make_shared<Registry>(&options);
  externalapi::RegisterAppGate(ExtAppGate);
  externalapi::RegisterUserIsAdminGate([](std::uint64_t user_id) { return accessctl::UserIsAllowAll(user_id); });
  externalapi::RegisterEnabledAppsLister(UsableApps);
  RegisterExtAppsEndpoint();
  Subscribe();
  options.api->Get("/apps/list", ListHandler);
  options.api->Post("/apps/:action", ActionHandler);
}

Registry& InitMaintenance() {
  St().registry = std::make_shared<Registry>(nullptr);
  return *St().registry;
}

// ---- Registry ----

Registry::Registry(const InitOptions* live)
    : maintenance_(live == nullptr), options_(live != nullptr ? *live : InitOptions{}) {}

Registry::~Registry() = default;

void Registry::Register(std::shared_ptr<App> app) {
  std::string id = app->ID();
  if (by_id_.contains(id)) return;
  const std::string prefix = "/" + TrimSlashes(app->ApiPrefix());
  if (prefix == "/") {
    Log().Fatalf("Invalid API prefix for app %s: prefix cannot be just '/'", app->Name());
    return;  // reached only where the fatal line is captured (tests)
  }
  by_id_.emplace(id, apps_.size());
  apps_.push_back({id, app, ""});
  if (maintenance_) return;
  apps_.back().setup_error = MountGroups(prefix, app);
}

std::string Registry::MountGroups(const std::string& prefix, const std::shared_ptr<App>& app) {
  auto pass = [](web::Ctx& c) { c.Next(); };
  web::RouteGroup api = options_.api->Group(prefix);
  web::RouteGroup pub = options_.pub->Group(prefix);
  web::RouteGroup pubrest = options_.pubrest->Group(prefix);
  api.Use(pass);
  pub.Use(pass);
  pubrest.Use(pass);
  // The guard: signed in, a role that may use the app, the app switched on.
  api.Use([app_id = app->ID()](web::Ctx& c) {
    const std::uint64_t user_id = session::GetUserID(c);
    if (user_id == 0) return c.StopWithStatus(401);
    if (!RoleMayUse(accessctl::CurrentRoleID(c), app_id)) return c.StopWithStatus(403);
    Registry* r = Get();
    if (r == nullptr || !r->IsEnabled(app_id, user_id)) return c.StopWithStatus(404);
    c.Next();
  });
  SetupContext s{.command_line = *options_.command_line,
                 .api = api,
                 .pub = pub,
                 .pubrest = pubrest,
                 .timers = *options_.timers,
                 .services = *options_.services};
  if (auto err = app->Setup(s); err) {
    const std::string sentence = global::Sprintf("Failed to setup app '%s'", app->Name());
    global::NewExtError(global::kCodeInternal, err, sentence).Log(app->Name());
    applog::Send("Error", sentence);
    return sentence;
  }
  if (auto* accessor = dynamic_cast<MainAppAccessor*>(app.get()); accessor && options_.main_app) {
    accessor->SetupMainAppRoutes(*options_.main_app);
  }
  return "";
}

std::shared_ptr<App> Registry::Find(std::string_view app_id) const {
  auto it = by_id_.find(std::string(app_id));
  return it == by_id_.end() ? nullptr : apps_[it->second].app;
}

std::vector<std::shared_ptr<App>> Registry::Apps() const {
  std::vector<std::shared_ptr<App>> out;
  out.reserve(apps_.size());
  for (const auto& e : apps_) out.push_back(e.app);
  return out;
}

void Registry::Remember(std::uint64_t user_id, std::string_view app_id, bool enabled) {
  std::lock_guard lock(cache_mu_);
  enabled_cache_[CacheKey(user_id, app_id)] = enabled;
}

global::Error Registry::Enable(std::string_view app_id, std::uint64_t user_id) {
  if (Find(app_id) == nullptr) return ErrUnknownApp;
  const std::string id(app_id);
  auto err = db::MainDB().Transaction([&](const db::DB& tx) -> global::Error {
    auto row = tx.First<AppState>("app_id = ? AND user_id = ?", {id, user_id});
    if (row.ok()) {
      row->Enabled = true;
      return tx.Save(*row);
    }
    if (!row.error().Is(global::errs::kNotFound)) return row.error();
    AppState fresh{.AppID = id, .UserID = user_id, .Enabled = true};
    return tx.Insert(fresh);
  });
  if (err) return err;
  Remember(user_id, app_id, true);
  if (auto app = Find(app_id)) app->ChangedToEnabled(user_id);
  events::Default().Publish(events::AppEnabled{.AppID = id, .UserID = user_id});
  return {};
}

global::Error Registry::Disable(std::string_view app_id, std::uint64_t user_id) {
  const std::string id(app_id);
  auto row = db::MainDB().First<AppState>("app_id = ? AND user_id = ?", {id, user_id});
  if (!row.ok()) return row.error();
  row->Enabled = false;
  if (auto err = db::MainDB().Save(*row); err) return err;
  Remember(user_id, app_id, false);
  if (auto app = Find(app_id)) app->ChangedToDisabled(user_id);
  events::Default().Publish(events::AppDisabled{.AppID = id, .UserID = user_id});
  return {};
}

bool Registry::IsEnabled(std::string_view app_id, std::uint64_t user_id) {
  const std::string key = CacheKey(user_id, app_id);
  {
    std::lock_guard lock(cache_mu_);
    if (auto it = enabled_cache_.find(key); it != enabled_cache_.end()) return it->second;
  }
  auto n = db::MainDB().Count<AppState>("app_id = ? AND user_id = ? AND enabled = ?",
                                        {std::string(app_id), user_id, true});
  if (!n.ok()) {
    Log().Errorf("reading whether %s is enabled for user %d: %v", app_id, user_id, n.error());
    return false;  // not kept: the next request asks the database again
  }
  const bool enabled = *n > 0;
  std::lock_guard lock(cache_mu_);
  // An Enable or Disable that finished meanwhile wrote its entry; it wins.
  enabled_cache_.try_emplace(key, enabled);
  return enabled;
}

std::shared_ptr<App> Registry::GetEnabled(std::string_view app_id, std::uint64_t user_id) {
  auto app = Find(app_id);
  if (!app || !IsEnabled(app_id, user_id)) return nullptr;
  return app;
}

std::vector<json::Value> Registry::GetAppInfo(std::uint64_t user_id) {
  std::vector<json::Value> out;
  out.reserve(apps_.size());
  for (const auto& e : apps_) {
    const App& a = *e.app;
    json::Value r = json::Value::object();
    r["id"] = e.id;
    r["name"] = a.Name();
    r["icon"] = a.Icon();
    r["author"] = a.Author();
    r["description"] = a.Description();
    r["version"] = a.Version();
    r["enabled"] = IsEnabled(e.id, user_id);
    r["apiPrefix"] = a.ApiPrefix();
    if (!e.setup_error.empty()) r["setupError"] = e.setup_error;
    auto palette = a.CmdPalette();
    r["cmdPalette"] = palette ? rec::ToValue(*palette) : json::Value(nullptr);
    r["appNav"] = rec::ToValue(a.AppNav(user_id));
    r["catalogSlug"] = a.CatalogSlug();
    if (const auto* ui = dynamic_cast<const UiScriptsContributor*>(&a)) r["uiScripts"] = rec::ToValue(ui->UiScripts());
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const json::Value& a, const json::Value& b) { return Text(a, "name") < Text(b, "name"); });
  return out;
}

std::vector<json::Value> Registry::ListEnabled(std::uint64_t user_id) {
  std::vector<json::Value> records = GetAppInfo(user_id);
  const auto order = conf::Instance(conf::kCoreAppID).Get(user_id, apps::kMenuAppsOrder);
  std::unordered_map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < order.size(); ++i) position[order[i]] = i;  // a repeated ID keeps its last index
  struct Keyed {
    std::optional<std::size_t> pos;
    std::string lower_name;
    json::Value record;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(records.size());
  for (auto& r : records) {
    auto it = position.find(Text(r, "id"));
    keyed.push_back({it == position.end() ? std::nullopt : std::optional(it->second), Lower(Text(r, "name")),
                     std::move(r)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.pos && b.pos) return *a.pos < *b.pos;
    if (a.pos || b.pos) return a.pos.has_value();
    return a.lower_name < b.lower_name;
  });
  std::vector<json::Value> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.record));
  return out;
}

global::Error Registry::RotateEncryptedData(const enc::Rotation& rotation) {
  for (const auto& e : apps_) {
    auto* rotator = dynamic_cast<EncryptionRotator*>(e.app.get());
    if (rotator == nullptr) continue;
    if (auto err = rotator->RotateEncryption(rotation); err) return global::Errorf("app %s: %w", e.id, err);
    conf::RotationLog().Infof("app '%s' re-encrypted its data", e.id);
  }
  return {};
}

// ---- lists ----

std::vector<json::Value> FilterAppsForRole(std::vector<json::Value> list, std::uint64_t role_id) {
  if (accessctl::IsAllowAll(role_id)) return list;
  std::erase_if(list, [role_id](const json::Value& r) { return !accessctl::RoleHasApp(role_id, Text(r, "id")); });
  return list;
}

std::vector<json::Value> ExtAppsForUser(std::uint64_t user_id) {
  Registry* r = Get();
  if (r == nullptr) return {};
  std::vector<json::Value> out;
  for (auto& full : FilterAppsForRole(r->ListEnabled(user_id), RoleIDForUser(user_id))) {
    json::Value e = json::Value::object();
    for (const char* key : {"id", "name", "description", "icon", "version", "enabled", "apiPrefix"}) {
      e[key] = std::move(full[key]);
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace apps
