#pragma once
// The chart workspace app: each user's ordered list of named chart layouts.
// A layout's grid and panels belong to the web client; the server stores
// them as they come, orders the layouts, remembers when each was opened,
// keeps at least one and tells the user's browsers when the list changed
// ("charts-layouts-updated").

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "appcore/app.hpp"
#include "apps/charts/layout_cache.hpp"
#include "conf/config.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "web/app.hpp"

namespace charts {

inline constexpr std::string_view kAppID = "brimel_charts";
/// Pushed to every connection of the user after create, rename, duplicate
/// and delete.
inline constexpr std::string_view kLayoutsUpdatedEvent = "charts-layouts-updated";
/// Code points at most in a layout name.
inline constexpr std::size_t kMaxLayoutName = 64;
/// Users whose layout lists are kept in memory at most.
inline constexpr std::size_t kLayoutCacheUsers = 4096;

using Object = std::map<std::string, json::Value>;

/// One layout of a user (table "charts_layouts").
struct Layout {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Name;
  /// Ordering key from 0; never renumbered.
  std::int64_t Position = 0;
  Object Grid;
  Object Panels;
  std::optional<global::Time> LastOpenedAt;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<Layout>& r);
};

/// A list entry: no grid, no panels.
struct LayoutSummary {
  std::uint64_t ID = 0;
  std::string Name;
  std::int64_t Position = 0;
  std::optional<global::Time> LastOpenedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<LayoutSummary>& r);
};

/// The trimmed name; the error's text is the user's sentence, "Name is
/// required." or "Name must be at most %d characters." (counted in code
/// points) when it does not fit `max`.
global::Result<std::string> CheckName(std::string_view name, std::size_t max);

class ChartsApp : public apps::App {
 public:
  std::string ID() const override { return std::string(kAppID); }
  std::string ApiPrefix() const override { return "charts"; }
  std::vector<apps::AppNavEntry> AppNav(std::uint64_t) const override { return {}; }
  std::string Author() const override;
  std::string CatalogSlug() const override { return ""; }
  void ChangedToDisabled(std::uint64_t) override {}
  /// Declares the settings again (new users get their rows this way).
  void ChangedToEnabled(std::uint64_t user_id) override;
  std::optional<std::vector<apps::AppCmdPaletteEntry>> CmdPalette() const override {
    return std::vector<apps::AppCmdPaletteEntry>{{.ID = "newLayout", .Label = "New Layout"}};
  }
  std::string Description() const override { return "Chart workspaces with freely configurable panel grids."; }
  std::string Icon() const override { return "chart"; }
  std::string Name() const override { return "Charts"; }
  /// Settings store, settings, the table and the seven layout routes.
  global::Error Setup(apps::SetupContext& s) override;
  std::string Version() const override { return "1.0.0"; }

 private:
  void ListLayouts(web::Ctx& c);
  void OpenLayout(web::Ctx& c);
  void CreateLayout(web::Ctx& c);
  void SaveLayout(web::Ctx& c);
  void RenameLayout(web::Ctx& c);
  void DuplicateLayout(web::Ctx& c);
  void DeleteLayout(web::Ctx& c);

  std::atomic<conf::Config*> cfg_{nullptr};
  LayoutCache layouts_{kLayoutCacheUsers};
};

}  // namespace charts
