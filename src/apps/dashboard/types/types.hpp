#pragma once
// The dashboard's stored records: a user's grid settings and the widgets on
// the grid. `Widget` is the one store of widget configuration; the widget
// kinds with server-side work keep their configuration and small state in
// its `Config`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "global/error.hpp"
#include "global/json.hpp"
#include "global/rec.hpp"

namespace dashboard::types {

/// A free-form JSON object the web client owns; absent is JSON null.
using FreeForm = std::optional<std::map<std::string, json::Value>>;

/// The widget kinds that have work on the server.
inline constexpr std::string_view kWidgetTypeAIJob = "aiJob";
inline constexpr std::string_view kWidgetTypeSessionBell = "sessionBell";
inline constexpr std::string_view kWidgetTypeCandleCloseAlert = "candleCloseAlert";
inline constexpr std::string_view kWidgetTypeStakingPayouts = "stakingPayouts";

/// One user's grid settings (table "dashboard_grid_settings"); at most one
/// row per user. The server never looks inside `Settings`.
struct GridSettings {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  FreeForm Settings;
  static void Describe(rec::Record<GridSettings>& r);
};

/// One widget of a user's grid (table "dashboard_widget_settings"). ID 0 in
/// a save means a new widget; `UserID` is always the owner.
struct Widget {
  std::uint64_t ID = 0;
  std::uint64_t UserID = 0;
  std::string Type;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  FreeForm Config;
  static void Describe(rec::Record<Widget>& r);
};

/// The `Config` of an "aiJob" widget: {"jobId": <job ID>}, read weakly typed
/// (a number written as a float or as a string still decodes).
struct AiJobWidgetConfig {
  std::uint64_t JobID = 0;
  static void Describe(rec::Record<AiJobWidgetConfig>& r);
};

/// The widget's config as one JSON value: an object, or null when the
/// config is absent.
json::Value ConfigValue(const Widget& w);

/// The "jobId" of a widget's config whatever its type; 0 when there is
/// none or it does not decode.
std::uint64_t ConfigJobID(const Widget& w);
/// The AI job an "aiJob" widget is linked to: the non-zero "jobId" of its
/// config. Nothing for any other type, a config without a job ID, a zero
/// one, or one that does not decode.
std::optional<std::uint64_t> LinkedJobID(const Widget& w);

/// Writes `config` as the widget's config only while the stored config is
/// still the one `as_read` holds: a background monitor's write-back never
/// overwrites what the user saved after the monitor read the row. True
/// when the row was written; false when it changed (or went) meanwhile.
global::Result<bool> SaveConfigIfUnchanged(const db::DB& h, const Widget& as_read, FreeForm config);

}  // namespace dashboard::types
