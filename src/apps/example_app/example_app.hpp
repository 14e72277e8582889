#pragma once
// The example app: the blueprint a new app copies. It answers one route
// and names the plugin it would use.

#include "appcore/app.hpp"

namespace example_app {

class ExampleApp : public apps::App {
 public:
  std::string ID() const override { return "example_app"; }
  std::string ApiPrefix() const override { return "example"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t) const override { return {}; }
  std::string Author() const override;
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override {}
  void ChangedToEnabled(std::uint64_t) override {}
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override {
    return std::vector<apps::AppCmdPaletteEntry>{{.ID = "new", .Label = "New Entry"}};
  }
  std::string Description() const override {
    return "A simple example app to demonstrate the features of apps. This app is also meant as a blueprint for "
           "creating other apps.";
  }
  std::string Icon() const override { return "app"; }
  std::string Name() const override { return "Example App"; }
  /// GET / ("Hello World!").
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "1.0.0"; }

  /// The data-source plugin the example demonstrates its pipeline with.
  std::vector<apps::RequiredPlugin> RequiredPlugins() const;
};

}  // namespace example_app
