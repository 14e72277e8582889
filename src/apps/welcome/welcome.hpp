#pragma once
// The welcome page: a quick start into the platform. Its page lives in the
// web client; the server only describes it to the registry.

#include "appcore/app.hpp"

namespace welcome {

class WelcomeApp : public apps::App {
 public:
  std::string ID() const override { return "brimel_welcome"; }
  std::string ApiPrefix() const override { return "welcome"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t) const override { return {}; }
  std::string Author() const override;
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override {}
  void ChangedToEnabled(std::uint64_t) override {}
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override { return std::nullopt; }
  std::string Description() const override { return "The welcome page. Get a quick start into the platform."; }
  std::string Icon() const override { return "hand"; }
  std::string Name() const override { return "Welcome"; }
  /// Mounts nothing: the registry's groups are all the app has.
  global::Error Setup(apps::SetupContext&) override { return {}; }
  std::string Version() const override { return "1.0.0"; }
};

}  // namespace welcome
