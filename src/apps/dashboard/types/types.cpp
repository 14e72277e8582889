#include "apps/dashboard/types/types.hpp"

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

std::uint64_t ConfigJobID(const Widget& w) {
  if (!w.Config) return 0;
  json::Value m = json::Value::object();
  for (const auto& [k, v] : *w.Config) m[k] = v;
  AiJobWidgetConfig cfg;
  if (global::MapToStruct(m, cfg)) return 0;
  return cfg.JobID;
}

std::optional<std::uint64_t> LinkedJobID(const Widget& w) {
  if (w.Type != kWidgetTypeAIJob) return std::nullopt;
  if (std::uint64_t id = ConfigJobID(w); id != 0) return id;
  return std::nullopt;
}

}  // namespace dashboard::types
