#pragma once
// The settings of the plugin host. The first group lives in the core
// settings (one set for the whole server); the second in each app's own
// settings, one set per app that hosts plugins.

#include <string_view>

#include "conf/key.hpp"

namespace pluginmgr {

// ---- core settings ----

/// Hours a plugin log is kept.
inline constexpr conf::IntKey kLogRetentionHours{"plugins.logRetentionPeriod", 12};
/// Plugin logs kept whatever their age.
inline constexpr conf::IntKey kLogsCountToKeep{"plugins.logsCountToKeep", 25};
/// Hours between two update checks; 0 turns the checks off.
inline constexpr conf::IntKey kUpdateCheckIntervalHours{"plugins.updateCheckIntervalHours", 6};
/// The repositories a user searches and installs from (per user).
inline constexpr conf::KeyValKey kRepositories{"plugins.repositories"};
/// API key and secret pairs for private repositories (per user, sealed).
inline constexpr conf::KeyValKey kRepoCredentials{"plugins.repoCredentials"};
/// Pinned signing keys of repositories (per user, sealed).
inline constexpr conf::KeyValKey kTrustStore{"plugins.trustStore"};

// ---- each hosting app's settings ----

/// The plugins' folder below the app's data folder.
inline constexpr conf::TextKey kDirname{"plugins.dirname", "plugins"};
/// Plugin IDs whose file access may reach outside the plugins' folder.
inline constexpr conf::TextListKey kAllowOutsidePaths{"plugins.allowOutsidePaths", {}};
/// The compile cache's folder below the plugins' folder.
inline constexpr conf::TextKey kCacheDirname{"plugins.cache.dirname", "cache"};
/// Compiled plugins kept in memory.
inline constexpr conf::IntKey kMaxMemoryInstances{"plugins.cache.maxMemoryInstances", 50};
/// Layout and display preferences of the manager's page (per user).
inline constexpr conf::TextKey kTopPanelHeight{"plugins.topPanelHeight", "1fr"};
inline constexpr conf::TextKey kLogPanelLeftWidth{"plugins.logPanelLeftWidth", "1fr"};
inline constexpr conf::TextKey kLogTimestampFormat{"plugins.logTimestampFormat", "MM/dd/yyyy hh:mm:ss"};
/// Saved command configurations of the sandbox editor (per user, sealed).
inline constexpr conf::KeyValKey kSandboxEntries{"plugins.sandbox.entries"};
/// Where a new plugin's template comes from; empty for the built-in one.
inline constexpr conf::TextKey kTemplatePath{"plugins.templatePath", ""};
/// The template's files that are rendered, and its folders left out.
inline constexpr conf::TextListKey kTemplateFileTypes{"plugins.template.includedFileTypes", {}};
inline constexpr conf::TextListKey kTemplateExcludeDirs{"plugins.template.excludeDirs", {}};

}  // namespace pluginmgr
