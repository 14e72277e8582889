#include "apps/dashboard/types/types.hpp"

#include "db/owned.hpp"
#include "global/mapstruct.hpp"

namespace dashboard::types {

void GridSettings::Describe(rec::Record<GridSettings>& r) {
  r.Name("types.GridSettings").Table("dashboard_grid_settings");
  r.Field("ID", &GridSettings::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &GridSettings::UserID).Json("userId").Index();
  r.Field("Settings", &GridSettings::Settings).Json("settings").JsonColumn();
}

void Widget::Describe(rec::Record<Widget>& r) {
  r.Name("types.Widget").Table("dashboard_widget_settings");
  r.Field("ID", &Widget::ID).Json("id").PrimaryKey().AutoIncrement();
  r.Field("UserID", &Widget::UserID).Json("userId").Index();
  r.Field("Type", &Widget::Type).Json("type");
  r.Field("X", &Widget::X).Json("x");
  r.Field("Y", &Widget::Y).Json("y");
  r.Field("Width", &Widget::Width).Json("w");
  r.Field("Height", &Widget::Height).Json("h");
  r.Field("Config", &Widget::Config).Json("config").JsonColumn();
}

void AiJobWidgetConfig::Describe(rec::Record<AiJobWidgetConfig>& r) {
  r.Name("types.AiJobWidgetConfig");
  r.Field("JobID", &AiJobWidgetConfig::JobID).Json("jobId").Map("jobId");
}

json::Value ConfigValue(const Widget& w) {
  if (!w.Config) return nullptr;
  json::Value m = json::Value::object();
  for (const auto& [k, v] : *w.Config) m[k] = v;
  return m;
}

std::uint64_t ConfigJobID(const Widget& w) {
  if (!w.Config) return 0;
  AiJobWidgetConfig cfg;
  if (global::MapToStruct(ConfigValue(w), cfg)) return 0;
  return cfg.JobID;
}

std::optional<std::uint64_t> LinkedJobID(const Widget& w) {
  if (w.Type != kWidgetTypeAIJob) return std::nullopt;
  if (std::uint64_t id = ConfigJobID(w); id != 0) return id;
  return std::nullopt;
}

global::Result<bool> SaveConfigIfUnchanged(const db::DB& h, const Widget& as_read, FreeForm config) {
  // The stored text is the guard of the update: the row is written only
  // while it still holds exactly that text, so a save that lands between
  // this read and the update wins.
  auto rows = h.Query("SELECT config FROM dashboard_widget_settings WHERE id = ? AND user_id = ?",
                      {as_read.ID, as_read.UserID});
  if (!rows.ok()) return rows.error();
  if (rows->size() != 1) return false;
  const db::Value& stored = rows->rows[0][0];
  FreeForm now_stored;
  if (!stored.IsNull()) {
    auto parsed = json::Parse(stored.Text());
    if (!parsed.ok()) return parsed.error();
    if (!parsed->is_null()) {
      if (!parsed->is_object()) return false;
      now_stored.emplace();
      for (const auto& [k, v] : parsed->items()) (*now_stored)[k] = v;
    }
  }
  if (now_stored != as_read.Config) return false;
  Widget w = as_read;
  w.Config = std::move(config);
  constexpr std::string_view kFields[] = {"Config"};
  auto n = stored.IsNull() ? db::UpdateFields(h, w, kFields, "user_id = ? AND config IS NULL", {w.UserID})
                           : db::UpdateFields(h, w, kFields, "user_id = ? AND config = ?", {w.UserID, stored});
  if (!n.ok()) return n.error();
  return *n == 1;
}

}  // namespace dashboard::types
