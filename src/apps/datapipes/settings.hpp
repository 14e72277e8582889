#pragma once
// The data pipes app's settings (namespace "brimel_datapipes"): the keys the
// server reads and the sixteen definitions the app declares. The plugin
// settings also steer the app's plugin manager; the per-user layout values
// belong to the web client.

#include <array>
#include <string_view>
#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"

namespace datapipes {

inline constexpr std::string_view kAppID = "brimel_datapipes";

inline constexpr conf::BoolKey kKeepAlive{"component.keepAlive", false};
inline constexpr conf::IntKey kEditorLastOpened{"blueprints.editor.lastOpened", 0};
inline constexpr conf::IntKey kEditorInstanceID{"blueprints.editor.instanceID", 0};
inline constexpr conf::IntKey kLogRetentionHours{"instances.logs.retentionPeriod", 72};
inline constexpr conf::IntKey kLogRecordsToKeep{"instances.logs.recordsToKeep", 250};
/// What one user may keep: blueprints, and instances (editor test runs
/// included).
inline constexpr conf::IntKey kMaxBlueprintsPerUser{"limits.blueprintsPerUser", 100};
inline constexpr conf::IntKey kMaxInstancesPerUser{"limits.instancesPerUser", 25};
inline constexpr conf::TextKey kLogDateTimeFormat{"instances.logs.dateTimeFormat", "MM/dd/yyyy hh:mm:ss"};
/// The plugin template archive shipped beside the program; an http(s)
/// address may replace it.
inline constexpr conf::TextKey kTemplatePath{"plugins.templatePath",
                                             "file:///usr/share/terminal/datapipes/plugin-template.zip"};
inline constexpr std::array<std::string_view, 8> kDefaultTemplateFileTypes{".go",   ".txt", ".json", ".yaml",
                                                                           ".yml",  ".toml", ".sh",  ".cmd"};
inline constexpr conf::TextListKey kTemplateFileTypes{"plugins.template.includedFileTypes", kDefaultTemplateFileTypes};
inline constexpr std::array<std::string_view, 5> kDefaultTemplateExcludeDirs{"__MACOSX", ".git", ".github", ".idea",
                                                                             ".vscode"};
inline constexpr conf::TextListKey kTemplateExcludeDirs{"plugins.template.excludeDirs", kDefaultTemplateExcludeDirs};
inline constexpr conf::TextKey kPluginsDirname{"plugins.dirname", "node_plugins"};
inline constexpr conf::TextKey kPluginsFsRoot{"plugins.fsWriteAccessRoot", "plugin_fs"};
inline constexpr conf::TextKey kPluginsCacheDirname{"plugins.cache.dirname", "node_plugins_cache"};
inline constexpr conf::TextKey kMonitorTopPanelHeight{"instances.monitor.topPanelHeight", "1fr"};
inline constexpr conf::TextKey kPluginsTopPanelHeight{"plugins.topPanelHeight", "1fr"};

/// The limits of the retention pair.
inline constexpr std::int64_t kMinRetentionHours = 1;
inline constexpr std::int64_t kMaxRetentionHours = 9000;
inline constexpr std::int64_t kMaxRecordsToKeep = 99999;

/// The fourteen definitions in their declaration order.
std::vector<conf::Setting> SettingDefinitions();
/// The three plugin-template definitions among them ("plugins.templatePath",
/// "plugins.template.includedFileTypes", "plugins.template.excludeDirs"),
/// for an app that scaffolds plugin projects in this app's stead.
std::vector<conf::Setting> TemplateSettingDefinitions();

}  // namespace datapipes
