#pragma once
// What every app of the program is to the registry: the `App` contract, the
// optional contracts the registry tests for at run time, and the records the
// app list carries.
//
//   class NotesApp : public apps::App {
//    public:
//     std::string ID() const override { return "brimel_notes"; }
//     std::string ApiPrefix() const override { return "notes"; }
//     ...
//     global::Error Setup(apps::SetupContext& s) override {
//       s.api.Get("/", [](web::Ctx& c) { global::ReplyOK(c, "Hello World!"); });
//       return {};
//     }
//   };
//
// An app is constructed empty, handed to `Registry::Register` once at
// start-up, and lives as long as the registry. Its per-user calls
// (`AppNav`, `ChangedToEnabled`, `ChangedToDisabled`) come from request
// threads and must be safe for concurrent use.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/flags.hpp"
#include "concurrency/executor.hpp"
#include "enc/enc.hpp"
#include "global/error.hpp"
#include "global/rec.hpp"
#include "web/app.hpp"

namespace services {
class Services;
}  // namespace services

namespace apps {

/// One navigation entry of an app, per user.
struct AppNavEntry {
  std::string Label;
  std::string Path;
  std::string Icon;
  bool Default = false;
  static void Describe(rec::Record<AppNavEntry>& r);
};

/// An entry an app adds to the web client's command palette.
struct AppCmdPaletteEntry {
  std::string ID;
  std::string Label;
  static void Describe(rec::Record<AppCmdPaletteEntry>& r);
};

/// A script the web client loads for an app.
struct UiScript {
  std::string Script;
  static void Describe(rec::Record<UiScript>& r);
};

/// A plugin an app needs; offered by the app itself, read by nothing in the
/// registry.
struct RequiredPlugin {
  std::string PluginID;
  std::string Category;
  std::string MinVersion;  // left out of JSON when empty
  bool AutoInstall = false;
  std::string Reason;  // left out of JSON when empty
  static void Describe(rec::Record<RequiredPlugin>& r);
};

/// Whether one user has switched one app on: one row per user and app at
/// most, in table `app_states`; no row means not enabled.
struct AppState {
  std::uint64_t ID = 0;
  std::string AppID;
  std::uint64_t UserID = 0;
  bool Enabled = false;
  static void Describe(rec::Record<AppState>& r);
};

/// What an app's `Setup` gets: its three route groups, the command line, the
/// executor for periodic work and the program's process-wide objects.
struct SetupContext {
  const cmd::Context& command_line;
  /// `/api/<prefix>`, behind the registry's guard.
  web::RouteGroup& api;
  /// `/public/<prefix>`.
  web::RouteGroup& pub;
  /// `/pubrest/<prefix>`.
  web::RouteGroup& pubrest;
  concurrency::Executor& timers;
  /// The program's services, the app's own objects among them.
  services::Services& services;
};

/// The ID-only view that per-app services hold of their app.
class BasicApp {
 public:
  virtual ~BasicApp() = default;
  /// Unique, lower case with underscores; the key of the registry, of
  /// `app_states` and of the app's settings.
  virtual std::string ID() const = 0;
};

class App : public BasicApp {
 public:
  /// Path segment of the app's route groups; leading and trailing "/" are
  /// ignored, and nothing may be left after that.
  virtual std::string ApiPrefix() const = 0;
  virtual std::vector<AppNavEntry> AppNav(std::uint64_t user_id) const = 0;
  virtual std::string Author() const = 0;
  /// The app's slug in the app catalogue; empty when it has none.
  virtual std::string CatalogSlug() const = 0;
  /// After the user's state was switched off, respectively on.
  virtual void ChangedToDisabled(std::uint64_t user_id) = 0;
  virtual void ChangedToEnabled(std::uint64_t user_id) = 0;
  /// Nothing: the app offers no list (JSON null).
  virtual std::optional<std::vector<AppCmdPaletteEntry>> CmdPalette() const = 0;
  virtual std::string Description() const = 0;
  virtual std::string Icon() const = 0;
  /// Display name; sorts the app list.
  virtual std::string Name() const = 0;
  /// Opens the app's store and declares its settings, routes, external
  /// endpoints and subscriptions. A failure is logged and sent to the app
  /// log; the app stays registered.
  virtual global::Error Setup(SetupContext& s) = 0;
  virtual std::string Version() const = 0;
};

// ---- optional contracts, found with dynamic_cast on a registered App ----

/// Adds routes outside the app's three groups, once, after a successful
/// `Setup`.
class MainAppAccessor {
 public:
  virtual ~MainAppAccessor() = default;
  virtual void SetupMainAppRoutes(web::App& app) = 0;
};

/// Scripts the web client loads for the app; asked each time the app's
/// record is built.
class UiScriptsContributor {
 public:
  virtual ~UiScriptsContributor() = default;
  virtual std::vector<UiScript> UiScripts() const = 0;
};

/// Re-seals the app's own secrets when the master secret is rotated.
class EncryptionRotator {
 public:
  virtual ~EncryptionRotator() = default;
  virtual global::Error RotateEncryption(const enc::Rotation& rotation) = 0;
};

}  // namespace apps
