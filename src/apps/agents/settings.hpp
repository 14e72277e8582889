#pragma once
// The agents app's settings (namespace "brimel_agents"): the shell backend
// and its sandbox, web fetch and search, the project browser's scope, the
// memory and migration markers, outside MCP servers and coding agents, the
// composer's and the rail's remembered choices, tool policies, search,
// notifications, download links and the remote helper.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"

namespace agents {

inline constexpr std::string_view kAppID = "brimel_agents";

inline constexpr conf::TextKey kExecBackend{"exec.backend", ""};
inline constexpr conf::TextKey kHttpFetchAllowedUrls{"httpFetch.allowedUrls", ""};
inline constexpr conf::BoolKey kWebSearchEnabled{"webSearch.enabled", false};
/// API keys: confidential, stored encrypted.
inline constexpr conf::TextKey kWebSearchBraveKey{"webSearch.braveKey", ""};
inline constexpr conf::TextKey kWebSearchTavilyKey{"webSearch.tavilyKey", ""};
inline constexpr conf::TextKey kFsBrowseMode{"fsBrowse.mode", "full"};
/// Its declared default is computed at declaration (the server user's home).
inline constexpr conf::TextKey kFsBrowseBaseDir{"fsBrowse.baseDir", ""};
inline constexpr conf::TextKey kExecNetwork{"exec.network", ""};
inline constexpr conf::TextKey kExecContainerSocket{"exec.container.socket", "/var/run/docker.sock"};
inline constexpr conf::TextKey kExecContainerImage{"exec.container.image", "debian:stable-slim"};
inline constexpr conf::TextKey kExecContainerUser{"exec.container.user", ""};
inline constexpr conf::TextKey kExecDefaultMode{"exec.defaultMode", "workspace-write"};
inline constexpr conf::BoolKey kExecAllowYolo{"exec.allowYolo", false};
/// Read from older installations, never declared.
inline constexpr conf::BoolKey kExecContainerNetwork{"exec.container.network", false};
inline constexpr conf::BoolKey kMemoryCards{"memory.cards", true};
inline constexpr conf::TextKey kMemoryV1Imported{"memory.v1Imported", ""};
inline constexpr conf::IntKey kAichatMigrated{"aichat.migrated", 0};
/// Per user, hidden; its header and environment values may be credentials,
/// so it is stored encrypted.
inline constexpr conf::TextKey kMcpServers{"mcp.servers", ""};
inline constexpr conf::TextKey kAcpAgents{"acp.agents", ""};
inline constexpr conf::BoolKey kAcpAllowNonAdmins{"acp.allowNonAdmins", false};
inline constexpr conf::TextKey kComposerSandbox{"composer.sandbox", ""};
inline constexpr conf::TextKey kComposerApprovals{"composer.approvals", ""};
inline constexpr conf::TextKey kGeneralDefaultConnection{"general.defaultConnection", ""};
inline constexpr conf::TextKey kComposerConnection{"composer.connection", ""};
inline constexpr conf::TextKey kComposerModel{"composer.model", ""};
inline constexpr conf::TextKey kComposerThinking{"composer.thinking", "off"};
inline constexpr conf::KeyValKey kRailSplitterWidth{"rail.splitterWidth"};
inline constexpr conf::KeyValKey kRunviewMessageSplitter{"runview.messageSplitter"};
inline constexpr conf::TextListKey kRailCollapsed{"rail.collapsed", {}};
inline constexpr conf::KeyValKey kMobileUI{"mobile.ui"};
inline constexpr conf::TextListKey kRailWsCollapsed{"rail.wsCollapsed", {}};
inline constexpr conf::TextListKey kToolsPolicies{"tools.policies", {}};
inline constexpr conf::TextListKey kToolsGroupPolicies{"tools.groupPolicies", {}};
inline constexpr conf::TextListKey kRailTaskCollapsed{"rail.taskCollapsed", {}};
inline constexpr conf::TextListKey kRailVisibleProjects{"rail.visibleProjects", {}};
inline constexpr conf::TextListKey kRailProjectsOrder{"rail.projectsOrder", {}};
inline constexpr conf::TextListKey kToolsDisabled{"tools.disabled", {}};
inline constexpr conf::TextKey kSearchMode{"search.mode", "title"};
inline constexpr conf::TextKey kNotifyServiceID{"notify.serviceID", ""};
inline constexpr conf::BoolKey kNotifyOnNeedsAnswer{"notify.onNeedsAnswer", true};
inline constexpr conf::BoolKey kNotifyOnCompletion{"notify.onCompletion", true};
inline constexpr conf::BoolKey kShareEnabled{"share.enabled", true};
inline constexpr conf::TextKey kSharePublicBaseUrl{"share.publicBaseUrl", ""};
inline constexpr conf::TextKey kShareDefaultTtl{"share.defaultTtl", "24h"};
inline constexpr conf::TextKey kShareMaxTtl{"share.maxTtl", "168h"};
inline constexpr conf::IntKey kShareMaxFileMiB{"share.maxFileMiB", 2048};
inline constexpr conf::IntKey kShareQuotaMiB{"share.quotaMiB", 10240};
inline constexpr conf::BoolKey kRemoteHelperAutoInstall{"remote.helperAutoInstall", true};

/// The keys only administrators may write.
inline constexpr std::string_view kAdminWriteKeys[] = {kMcpServers.name, kAcpAgents.name, kAcpAllowNonAdmins.name,
                                                       kRemoteHelperAutoInstall.name};

/// The server user's home directory, else the app data base directory.
std::string DefaultBrowseBaseDir();
/// The home directory of the account that runs the server; "" when unknown.
std::string ServerAccountHome();

/// The app's 47 definitions in declaration order; `fsBrowse.baseDir`'s
/// default is computed anew at each call. The two coding-agent keys are
/// the data-source package's own definitions.
std::vector<conf::Setting> SettingDefinitions();

}  // namespace agents
