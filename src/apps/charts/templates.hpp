#pragma once
// Chart templates: named chart configurations each user keeps (up to 50),
// one of them the default, and the one applied last. The server mounts the
// routes itself under /api/charts/templates, whether or not the chart
// workspace app is registered; they are not behind the app guard.
//
//   if (auto err = charts::RegisterTemplateRoutes(api)) return err;  // the signed-in /api group

#include <cstdint>
#include <string>

#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"
#include "global/time.hpp"
#include "web/app.hpp"

namespace charts {

inline constexpr std::int64_t kMaxTemplates = 50;
inline constexpr std::size_t kMaxTemplateName = 60;
inline constexpr std::size_t kMaxTemplateConfig = 65536;

/// One template of a user (table "charts_templates"; the name is unique
/// per user).
struct ChartTemplate {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Name;
  bool IsDefault = false;
  /// The client's JSON as it came; at most kMaxTemplateConfig bytes.
  json::Raw Config;
  global::Time CreatedAt;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChartTemplate>& r);
};

/// A user's last applied template (table "charts_template_state"); 0 for none.
struct ChartTemplateState {
  std::uint64_t UserID = 0;
  std::uint64_t LastUsedTemplateID = 0;
  global::Time UpdatedAt;
  static void Describe(rec::Record<ChartTemplateState>& r);
};

/// Ensures both tables and mounts the eight template routes in the sub-group
/// "/charts" of `api`.
global::Error RegisterTemplateRoutes(web::RouteGroup& api);

}  // namespace charts
