#include "apps/dashboard/settings.hpp"

#include "apps/dashboard/dashboard.hpp"

namespace dashboard {
namespace {

conf::Setting Base(std::string_view key, const char* type, json::Value def, std::string label, std::string category,
                   std::string description) {
  conf::Setting s = conf::Define(std::string(key), type, std::move(def));
  s.Label = std::move(label);
  s.Category = std::move(category);
  s.Description = std::move(description);
  s.AppID = std::string(kAppID);
  s.IsUserSpecific = true;
  return s;
}

}  // namespace

std::vector<conf::Setting> SettingDefinitions() {
  conf::Setting keep =
      Base(kKeepAlive.name, conf::kTypeBool, kKeepAlive.fallback, "Keep In Memory", "Performance",
           "If enabled, the Dashboard app will be kept in memory for faster subsequent access. This is useful if you "
           "use the app frequently but it uses more system memory.");
  keep.Advanced = true;
  conf::Setting width = Base(kGridMaxWidth.name, conf::kTypeInt, kGridMaxWidth.fallback, "Max. Width", "Widget Grid",
                             "The maximum width of the widget grid.");
  width.Options = {{"unit", "px"}};
  width.ValidationRules = {{.Rule = "min", .Value = 320, .Message = "The minimum is 320px."},
                           {.Rule = "max", .Value = 9000, .Message = "The maximum 9000px."}};
  return {keep, width};
}

}  // namespace dashboard
