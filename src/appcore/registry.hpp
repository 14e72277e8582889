#pragma once
// The app registry: the one process-wide object that receives the apps the
// edition lists, mounts each app's three route groups (`/api/<prefix>`
// behind a guard, `/public/<prefix>`, `/pubrest/<prefix>`) and runs its
// `Setup`; keeps per user and app whether the user switched the app on
// (table `app_states`, cached in memory); builds the app list in the user's
// menu order and pushes it to the user's browsers when it changes; and hands
// the external API gateway the callbacks through which it asks which apps a
// user may use.
//
//   apps::Init({.command_line = ctx, .main_app = &app, .pub = &pub, ...});  // start-up
//   apps::Get()->Register(std::make_shared<NotesApp>());                    // start-up
//   if (apps::Get()->IsEnabled("brimel_notes", uid)) ...                   // any thread
//
// Apps are registered at start-up on one thread and never removed; the app
// map is only read afterwards. The enabled cache and every per-user
// operation are safe for concurrent use.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "appcore/app.hpp"
#include "cmd/flags.hpp"
#include "concurrency/executor.hpp"
#include "enc/enc.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/slot.hpp"
#include "web/app.hpp"

namespace apps {

/// The route groups and services a live registry mounts apps on.
struct InitOptions {
  const cmd::Context* command_line = nullptr;
  /// The root web application; apps that are a MainAppAccessor add routes
  /// to it.
  web::App* main_app = nullptr;
  web::RouteGroup* pub = nullptr;
  web::RouteGroup* pubrest = nullptr;
  web::RouteGroup* api = nullptr;
  concurrency::Executor* timers = nullptr;
  /// The program's process-wide objects, handed to each app's Setup.
  services::Services* services = nullptr;
};

class Registry {
 public:
  /// A live registry mounts groups and runs Setup; a maintenance registry
  /// (null options) only records the apps.
  explicit Registry(const InitOptions* live);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  bool Maintenance() const { return maintenance_; }

  /// Records the app and, when live, mounts its groups, runs its Setup and
  /// then, for a MainAppAccessor, SetupMainAppRoutes. The first app with an
  /// ID wins; a later one is ignored. A prefix that trims to nothing ends
  /// the process. A failed Setup is logged and sent to the app log; the
  /// app stays registered. Start-up only.
  void Register(std::shared_ptr<App> app);

  /// The registered app of that ID, enabled or not; null when none.
  std::shared_ptr<App> Find(std::string_view app_id) const;
  /// Every registered app, in registration order.
  std::vector<std::shared_ptr<App>> Apps() const;

  /// Switches the app on for the user (one row per user and app), then
  /// tells the app and publishes AppEnabled. An ID that no registered app
  /// has is `ErrUnknownApp`: nothing is stored, so a caller cannot grow the
  /// table (and the registry's cache) with names of its own.
  global::Error Enable(std::string_view app_id, std::uint64_t user_id);
  /// Switches an existing row off; no row is the database's "record not
  /// found". Then tells the app and publishes AppDisabled.
  global::Error Disable(std::string_view app_id, std::uint64_t user_id);
  /// From the cache, else the database; only an answer the database gave
  /// is kept (a failed read answers false and is asked again next time).
  bool IsEnabled(std::string_view app_id, std::uint64_t user_id);
  /// The app when it is registered and enabled for the user.
  std::shared_ptr<App> GetEnabled(std::string_view app_id, std::uint64_t user_id);

  /// One record per registered app, sorted by name (byte order).
  std::vector<json::Value> GetAppInfo(std::uint64_t user_id);
  /// Every registered app's record in the user's menu order: the IDs of
  /// the setting "menu.apps.order" first, in that order, then the rest by
  /// lower-cased name.
  std::vector<json::Value> ListEnabled(std::uint64_t user_id);

  /// Each registered app that re-encrypts its own data, in registration
  /// order; stops at the first failure ("app %s: %w").
  global::Error RotateEncryptedData(const enc::Rotation& rotation);

 private:
  struct Entry {
    std::string id;
    std::shared_ptr<App> app;
    // Why the app's set-up failed ("" when it did not): its routes are
    // missing, and the list says so instead of offering a dead app.
    std::string setup_error;
  };

  /// Mounts the app's route groups and runs its set-up; the failure's
  /// sentence, or "".
  std::string MountGroups(const std::string& prefix, const std::shared_ptr<App>& app);
  void Remember(std::uint64_t user_id, std::string_view app_id, bool enabled);

  const bool maintenance_;
  const InitOptions options_;
  std::vector<Entry> apps_;
  std::unordered_map<std::string, std::size_t> by_id_;

  // "%d:%s" (user ID, app ID) -> enabled.
  mutable std::mutex cache_mu_;
  std::unordered_map<std::string, bool> enabled_cache_;
};

/// The process-wide registry; null before Init (or a maintenance registry
/// was installed).
Registry* Get();

/// Ensures table `app_states` (fatal on failure), makes the live registry
/// process-wide, fills the gateway's app callbacks, declares the external
/// endpoint `/extapi/meta/v1/apps`, subscribes to SettingChanged,
/// AppUpdated and UserRegistered, and mounts GET /apps/list and POST
/// /apps/:action on the /api group. Start-up only.
void Init(const InitOptions& options);

/// Makes a route-less registry in maintenance mode process-wide (the
/// rotate-encryption-secret command): no table check, no routes, no
/// callbacks, no subscriptions.
Registry& InitMaintenance();

/// The registry of one server.
struct State;
global::Installed<State> InstallState();

/// "app not registered": Enable of an ID that no registered app has.
extern const global::Error ErrUnknownApp;

/// The records that pass for a role: an allow-all role keeps every one,
/// another those whose "id" it is granted.
std::vector<json::Value> FilterAppsForRole(std::vector<json::Value> list, std::uint64_t role_id);

/// The external list of a user's apps: ListEnabled filtered by the user's
/// role, each record reduced to "id", "name", "description", "icon",
/// "version", "enabled" and "apiPrefix".
std::vector<json::Value> ExtAppsForUser(std::uint64_t user_id);

}  // namespace apps
