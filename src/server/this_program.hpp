#pragma once
// What one executable adds to the server it runs: the edition it stands for
// (the compiled-in one unless it says otherwise) and further app
// registrars, which register apps after the built-in ones, and what it puts
// into the packages' slots once the services exist. The `terminal`
// program adds nothing; a test program can list other apps and sources.
//
// `ThisProgram` is defined once per executable, beside its main, and main
// hands it to `Run` and to the rotation command.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "appcore/app.hpp"
#include "edition/edition.hpp"

namespace server {

/// Offers one app to the registry; it is registered only when the edition
/// lists it (and, for a developer-only app, developer mode is on).
using RegisterAppFn = std::function<void(std::shared_ptr<apps::App>)>;
/// Offers further apps, after the built-in ones.
using AppRegistrar = std::function<void(const RegisterAppFn& register_app)>;

/// Puts an executable's own additions into the packages' start-up slots
/// (a test program's data sources, `datasrc::StartupHooks()`).
using SlotFiller = std::function<void()>;

/// Readies one app before its Setup (a test program's ports for the app).
using AppPreparer = std::function<void(apps::App& app)>;

struct Program {
  /// The edition in place of the compiled-in one.
  std::optional<edition::Edition> edition;
  std::vector<AppRegistrar> app_registrars;
  /// Run in order once the run's services exist, before any part starts
  /// (start-up and the rotation command): the slots live in the services,
  /// so nothing can be put there earlier.
  std::vector<SlotFiller> slot_fillers;
  /// Called with each app the edition lets in, before it is registered and
  /// set up (a live start only): the executable's own start-up options for
  /// the app and the settings it starts with.
  std::vector<AppPreparer> app_preparers;
};

/// This executable's additions; defined beside its main.
const Program& ThisProgram();

}  // namespace server
