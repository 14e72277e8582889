#include "apps/whiteboard/settings.hpp"

#include "global/json.hpp"

namespace whiteboard {
namespace {

conf::Setting Visible(std::string_view key, const char* type, json::Value def, std::string label, std::string category,
                      int order, int version, std::string description) {
  conf::Setting s = conf::Define(std::string(key), type, std::move(def));
  s.Label = std::move(label);
  s.Category = std::move(category);
  s.Order = order;
  s.Version = version;
  s.Description = std::move(description);
  s.IsUserSpecific = true;
  return s;
}

conf::Setting Hidden(std::string_view key, const char* type, json::Value def, std::string label) {
  conf::Setting s = Visible(key, type, std::move(def), std::move(label), "", 0, 1, "");
  s.HideFromSettingsUI = true;
  return s;
}

json::Value Choices(std::initializer_list<std::pair<const char*, const char*>> choices) {
  json::Value list = json::Value::array();
  for (const auto& [value, label] : choices) list.push_back({{"value", value}, {"label", label}});
  return list;
}

void Range(conf::Setting& s, int min, int max, const std::string& message) {
  s.ValidationRules = {{.Rule = "min", .Value = min, .Message = message},
                       {.Rule = "max", .Value = max, .Message = message}};
}

}  // namespace

std::vector<conf::Setting> SettingDefinitions() {
  conf::Setting keep =
      Visible(kKeepAlive.name, conf::kTypeBool, kKeepAlive.fallback, "Keep In Memory", "Performance", 0, 0,
              "If enabled, the Whiteboard app will be kept in memory for faster subsequent access. "
              "This is useful if you use the app frequently but it uses more system memory.");
  keep.Advanced = true;
  conf::Setting appearance =
      Visible(kDefaultAppearance.name, conf::kTypeString, std::string(kDefaultAppearance.fallback),
              "Default appearance", "Editor", 1, 1, "Appearance the editor uses by default.");
  appearance.Options = {{"choices", Choices({{"follow", "Follow Terminal"}, {"light", "Light"}, {"dark", "Dark"}})}};
  conf::Setting wheel = Visible(kWheelBehavior.name, conf::kTypeString, std::string(kWheelBehavior.fallback),
                                "Mouse wheel", "Editor", 3, 1, "What the mouse wheel does in the editor.");
  wheel.Options = {{"choices", Choices({{"pan", "Pan"}, {"zoom", "Zoom"}})}};
  conf::Setting trash =
      Visible(kTrashRetentionDays.name, conf::kTypeInt, kTrashRetentionDays.fallback, "Days to keep boards in trash",
              "Data", 1, 1, "Boards in the trash are deleted forever after this many days.");
  trash.Options = {{"unit", "days"}};
  Range(trash, 1, 365, "Trash retention must be between 1 and 365 days.");
  conf::Setting versions =
      Visible(kCheckpointRetentionDays.name, conf::kTypeInt, kCheckpointRetentionDays.fallback,
              "Days to keep automatic versions", "Data", 2, 1, "Automatic versions are kept for this many days.");
  versions.Options = {{"unit", "days"}};
  Range(versions, 1, 365, "Version retention must be between 1 and 365 days.");
  conf::Setting images =
      Visible(kImagesMaxUploadMB.name, conf::kTypeInt, kImagesMaxUploadMB.fallback, "Maximum image size", "Images", 1,
              1, "Largest image that can be uploaded to a board.");
  images.IsUserSpecific = false;
  images.Options = {{"unit", "MB"}};
  Range(images, 1, 100, "Maximum image size must be between 1 and 100 MB.");
  return {
      keep,
      appearance,
      Visible(kGridOnNewBoards.name, conf::kTypeBool, kGridOnNewBoards.fallback, "Show grid on new boards", "Editor", 2,
              1, "Start new boards with the grid visible."),
      wheel,
      Visible(kTouchGestureUndo.name, conf::kTypeBool, kTouchGestureUndo.fallback,
              "Two-finger tap to undo on touch devices", "Editor", 4, 1,
              "Undo with a two-finger tap on touch devices."),
      Visible(kAIAllowEdits.name, conf::kTypeBool, kAIAllowEdits.fallback, "Allow AI to edit boards", "AI", 1, 1,
              "Let AI agents edit boards."),
      Visible(kAIConfirmEdits.name, conf::kTypeBool, kAIConfirmEdits.fallback, "Ask before AI edits a board", "AI", 2,
              1, "Ask before an AI edit is applied to a board."),
      trash,
      versions,
      Visible(kExportEmbedByDefault.name, conf::kTypeBool, kExportEmbedByDefault.fallback,
              "Embed board data in exported PNG/SVG by default", "Export", 1, 1,
              "Embed the board data in exported PNG and SVG files by default."),
      images,
      Hidden(kCurrentStyle.name, conf::kTypeKeyVal, json::Value::object(), "Current style"),
      Hidden(kRecentColors.name, conf::kTypeStrings, json::Value::array(), "Recent colors"),
      Hidden(kSidePanelWidth.name, conf::kTypeInt, kSidePanelWidth.fallback, "Side panel width"),
      Hidden(kExportDefaults.name, conf::kTypeKeyVal, json::Value::object(), "Export defaults"),
      Hidden(kLibrarySort.name, conf::kTypeString, std::string(kLibrarySort.fallback), "Library sort"),
      Hidden(kLibraryScope.name, conf::kTypeString, std::string(kLibraryScope.fallback), "Library scope"),
      Hidden(kLibraryTags.name, conf::kTypeStrings, json::Value::array(), "Library tag filter"),
      Hidden(kLibraryView.name, conf::kTypeString, std::string(kLibraryView.fallback), "Library view"),
      Hidden(kLocalJournalNoticeHidden.name, conf::kTypeBool, kLocalJournalNoticeHidden.fallback,
             "Local journal notice hidden"),
  };
}

}  // namespace whiteboard
