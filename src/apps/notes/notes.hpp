#pragma once
// The notes app: the user's trading notes. The notes themselves live in the
// web client; the server declares the app's one setting and a test route.

#include <atomic>

#include "appcore/app.hpp"
#include "conf/config.hpp"

namespace notes {

inline constexpr std::string_view kAppID = "brimel_notes";

/// The setting "brimel_notes.component.keepAlive": keep the notes page
/// loaded when the user leaves it.
conf::Setting KeepAliveSetting();

class NotesApp : public apps::App {
 public:
  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "notes"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t) const override { return {}; }
  std::string Author() const override;
  std::string CatalogSlug() const override { return "brimel-notes"; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the setting again (declaring is idempotent).
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override {
    return std::vector<apps::AppCmdPaletteEntry>{{.ID = "new", .Label = "New Note"}};
  }
  std::string Description() const override { return "Keep track of your trading related notes."; }
  std::string Icon() const override { return "notes"; }
  std::string Name() const override { return "Notes"; }
  /// Declares the setting, then GET / ("Hello World!").
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "1.0.0"; }

 private:
  std::atomic<conf::Config*> cfg_{nullptr};
};

}  // namespace notes
