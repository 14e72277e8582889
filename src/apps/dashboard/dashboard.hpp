#pragma once
// The dashboard app: each user's grid of widgets. The server keeps the
// user's grid settings and widgets; the widget kinds with server-side work
// (AI jobs, the session bell, candle-close alerts, staking payouts) hang
// their routes and background work on the app's set-up.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "appcore/app.hpp"
#include "conf/config.hpp"
#include "global/error.hpp"
#include "web/app.hpp"

namespace dashboard {

inline constexpr std::string_view kAppID = "brimel_dashboard";

/// Sources of the two outside files the widgets load through this server.
inline constexpr std::string_view kChartScriptURL = "https://s3.tradingview.com/tv.js";
inline constexpr std::string_view kCryptoIconsURL =
    "https://cdn.jsdelivr.net/gh/ErikThiart/cryptocurrency-icons@main/{p}";

class DashboardApp : public apps::App {
 public:
  /// Keeps the staking payout providers in the program's services.
  static void KeepState(services::Services& services);
  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "dashboard"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t) const override { return {}; }
  std::string Author() const override;
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again (new users get their rows this way).
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override {
    return std::vector<apps::AppCmdPaletteEntry>{{.ID = "show", .Label = "Show"}};
  }
  std::string Description() const override { return "The default entrypoint for Brimel."; }
  std::string Icon() const override { return "dashboard"; }
  std::string Name() const override { return "Dashboard"; }
  /// Proxy routes, settings store, tables, settings, routes and background
  /// work, in that order. Fails only when a route cannot be mounted.
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "1.0.0"; }

 private:
  global::Error RegisterRoutes(web::RouteGroup& api);
  void SaveGridSettingsHandler(web::Ctx& c);
  void LoadGridSettingsHandler(web::Ctx& c);
  void SaveWidgetSettingsHandler(web::Ctx& c);
  void DeleteWidgetSettingsHandler(web::Ctx& c);
  void LoadWidgetsSettingsHandler(web::Ctx& c);
  void LoadWidgetSettingsHandler(web::Ctx& c);
  void GetSessionStatusHandler(web::Ctx& c);

  std::atomic<conf::Config*> cfg_{nullptr};
};

}  // namespace dashboard
