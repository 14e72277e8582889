#include "apps/charts/settings.hpp"

#include "apps/charts/charts.hpp"

namespace charts {
namespace {

conf::Setting Base(std::string_view key, const char* type, json::Value def, std::string label, int order,
                   std::string description) {
  conf::Setting s = conf::Define(std::string(key), type, std::move(def));
  s.Label = std::move(label);
  s.Category = "Layout";
  s.Order = order;
  s.Description = std::move(description);
  s.AppID = std::string(kAppID);
  s.IsUserSpecific = true;
  return s;
}

}  // namespace

std::vector<conf::Setting> SettingDefinitions() {
  conf::Setting snap = Base(kLayoutSnap.name, conf::kTypeBool, kLayoutSnap.fallback, "Snap Dividers", 1,
                            "While editing a layout, dividers snap to a grid and to aligned dividers. Hold Shift "
                            "while dragging to move freely.");
  conf::Setting step = Base(kLayoutSnapStep.name, conf::kTypeInt, kLayoutSnapStep.fallback, "Snap Distance", 2,
                            "Grid spacing in pixels that dividers snap to.");
  step.Options = {{"unit", "px"}};
  step.ValidationRules = {{.Rule = "min", .Value = 2, .Message = "Snap distance must be at least 2 px."},
                          {.Rule = "max", .Value = 100, .Message = "Snap distance must be at most 100 px."}};
  step.Dependencies = {{.Key = std::string(kAppID) + "." + std::string(kLayoutSnap.name), .Value = true}};
  return {snap, step};
}

}  // namespace charts
