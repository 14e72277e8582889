#include "apps/datapipes/settings.hpp"

#include <string>

#include "global/json.hpp"

namespace datapipes {
namespace {

// A definition whose value and default are `value`.
template <class K>
conf::Setting Def(const K& key, const char* type, json::Value value, std::string label, bool per_user) {
  conf::Setting s = conf::Define(std::string(key.name), type, std::move(value));
  s.Label = std::move(label);
  s.IsUserSpecific = per_user;
  return s;
}

conf::Setting In(conf::Setting s, std::string category, std::string subcategory = {}) {
  s.Category = std::move(category);
  s.Subcategory = std::move(subcategory);
  return s;
}

conf::Setting Advanced(conf::Setting s, bool hidden = false) {
  s.Advanced = true;
  s.HideFromSettingsUI = hidden;
  return s;
}

conf::Setting Hidden(conf::Setting s) {
  s.HideFromSettingsUI = true;
  return s;
}

// No default value: readers fall back to the key's own.
conf::Setting NoDefault(conf::Setting s) {
  s.DefaultValue = nullptr;
  return s;
}

template <std::size_t N>
json::Value List(const std::array<std::string_view, N>& items) {
  json::Value list = json::Value::array();
  for (auto item : items) list.push_back(std::string(item));
  return list;
}

conf::Setting TemplatePath() {
  conf::Setting s = Advanced(In(Def(kTemplatePath, conf::kTypeString, std::string(kTemplatePath.fallback),
                                    "Plugin Template Url", false),
                                "Plugins", "Template"));
  s.Description =
      "URL to a zip archive with the plugin template. You can also define a local file path (file://) to a zip "
      "archive.";
  s.ValidationRules = {
      {.Rule = "regex",
       .Value = R"(^(?:https?://[a-zA-Z0-9](?:[-a-zA-Z0-9\.]*[a-zA-Z0-9])?(?::[0-9]+)?(?:/[-a-zA-Z0-9\._~:/?#[\]@!$&'()*+,;=]*)?|file://(?:(?:/{1,3}[-a-zA-Z0-9\._~:/?#[\]@!$&'()*+,;=]+)|(?:[a-zA-Z]:[\\/][-a-zA-Z0-9\._~:/?#[\]@!$&'()*+,;=\\]*)))$)",
       .Message = "Invalid url."}};
  return s;
}

conf::Setting TemplateFileTypes() {
  conf::Setting s = Advanced(In(Def(kTemplateFileTypes, conf::kTypeStrings, List(kDefaultTemplateFileTypes),
                                    "Parsable File Types", false),
                                "Plugins", "Template"));
  s.Description =
      "Only parse template files with matching file extensions when creating a new boilerplate plugin project. "
      "Leave empty to parse all files.";
  s.ValidationRules = {
      {.Rule = "regex",
       .Value = R"(^\.[a-z0-9]+$)",
       .Message = "Invalid format. Use a dot followed by lowercase letters and numbers (eg. .txt, .go, .json)."}};
  return s;
}

conf::Setting TemplateExcludeDirs() {
  conf::Setting s = Advanced(In(Def(kTemplateExcludeDirs, conf::kTypeStrings, List(kDefaultTemplateExcludeDirs),
                                    "Excluded Template Directories", false),
                                "Plugins", "Template"));
  s.Description = "Exclude these directories from template parsing when creating a new boilerplate plugin project.";
  return s;
}

}  // namespace

std::vector<conf::Setting> TemplateSettingDefinitions() {
  return {TemplatePath(), TemplateFileTypes(), TemplateExcludeDirs()};
}

std::vector<conf::Setting> SettingDefinitions() {
  conf::Setting keep =
      Advanced(In(Def(kKeepAlive, conf::kTypeBool, false, "Keep In Memory", true), "Performance"));
  keep.Description =
      "If enabled, the Data Pipes app will be kept in memory for faster subsequent access. This is useful if you use "
      "the app frequently but it uses more system memory.";

  conf::Setting retention = Advanced(In(Def(kLogRetentionHours, conf::kTypeInt, kLogRetentionHours.fallback,
                                            "Retention Period for Instance Logs (Hours)", false),
                                        "Instances", "Logging"));
  retention.Order = 1;
  retention.Options = {{"unit", "hours"}};
  retention.Description = "Log records older than the retention period will be deleted.";
  retention.ValidationRules = {
      {.Rule = "min", .Value = kMinRetentionHours, .Message = "The minimum retention period must be at least 1 hour."},
      {.Rule = "max",
       .Value = kMaxRetentionHours,
       .Message = "The maximum retention period must be at most 9000 hours."}};

  conf::Setting keep_records = Advanced(In(Def(kLogRecordsToKeep, conf::kTypeInt, kLogRecordsToKeep.fallback,
                                               "Minimum Instance Log Records To Keep", false),
                                           "Instances", "Logging"));
  keep_records.Order = 2;
  keep_records.Description =
      "The minimum number of log records to keep for each instance. This setting is used to ensure that at least "
      "this many log records are retained, even if they are older than the retention period.";
  keep_records.ValidationRules = {{.Rule = "min", .Value = 0, .Message = "Can't be less than 0."},
                                  {.Rule = "max", .Value = kMaxRecordsToKeep, .Message = "Can't be more than 99999."}};

  conf::Setting dirname = Advanced(
      In(Def(kPluginsDirname, conf::kTypeString, std::string(kPluginsDirname.fallback), "Plugin Directory Name", false),
         "Plugins"),
      true);
  dirname.Description = "Plugins are stored in this subdirectory of the appdata location.";

  conf::Setting fs_root = Advanced(In(Def(kPluginsFsRoot, conf::kTypeString, std::string(kPluginsFsRoot.fallback),
                                          "Plugin File Access Root", false),
                                      "Plugins", "Resouce Access"),
                                   true);
  fs_root.Description =
      "Name of the folder where plugins can read and write files. This folder is created under plugins.dirname.";

  conf::Setting cache = Advanced(In(Def(kPluginsCacheDirname, conf::kTypeString,
                                        std::string(kPluginsCacheDirname.fallback), "Plugin Compile Cache Directory",
                                        false),
                                    "Plugins"),
                                 true);
  cache.RequiresRestart = true;
  cache.Description = "Folder name for the compile cache.";

  conf::Setting max_blueprints = Advanced(In(Def(kMaxBlueprintsPerUser, conf::kTypeInt, kMaxBlueprintsPerUser.fallback,
                                                 "Blueprints per User", false),
                                             "Limits"));
  max_blueprints.Description = "How many blueprints one user may keep.";
  max_blueprints.ValidationRules = {{.Rule = "min", .Value = 1, .Message = "The minimum is 1."}};
  conf::Setting max_instances = Advanced(In(Def(kMaxInstancesPerUser, conf::kTypeInt, kMaxInstancesPerUser.fallback,
                                                "Instances per User", false),
                                            "Limits"));
  max_instances.Description = "How many instances (editor test runs included) one user may keep.";
  max_instances.ValidationRules = {{.Rule = "min", .Value = 1, .Message = "The minimum is 1."}};

  return {
      keep,
      Advanced(Def(kEditorLastOpened, conf::kTypeInt, 0, "Last Opened Data Pipe", true), true),
      NoDefault(Advanced(Def(kEditorInstanceID, conf::kTypeInt, 0, "Current Blueprint Editor Instance ID", true), true)),
      retention,
      keep_records,
      In(Def(kLogDateTimeFormat, conf::kTypeString, std::string(kLogDateTimeFormat.fallback), "Timestamp Format", true),
         "Instances", "Logging"),
      TemplatePath(),
      TemplateFileTypes(),
      TemplateExcludeDirs(),
      dirname,
      fs_root,
      cache,
      NoDefault(Hidden(Def(kMonitorTopPanelHeight, conf::kTypeString, std::string(kMonitorTopPanelHeight.fallback),
                           "Instance Monitor Top Panel Height", true))),
      NoDefault(Hidden(Def(kPluginsTopPanelHeight, conf::kTypeString, std::string(kPluginsTopPanelHeight.fallback),
                           "Plugins Top Panel Height", true))),
      max_blueprints,
      max_instances,
  };
}

}  // namespace datapipes
