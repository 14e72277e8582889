#pragma once
// The agents app's settings (namespace "brimel_agents") that the server
// reads: the shell backend and its sandbox, the HTTP fetch allow list, web
// search and its keys, the user's outside MCP servers and the remote
// helper's installation.

#include <string_view>
#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"

namespace agents {

inline constexpr std::string_view kAppID = "brimel_agents";

inline constexpr conf::TextKey kExecBackend{"exec.backend", ""};
inline constexpr conf::TextKey kExecDefaultMode{"exec.defaultMode", "workspace-write"};
inline constexpr conf::BoolKey kExecAllowYolo{"exec.allowYolo", false};
inline constexpr conf::TextKey kExecNetwork{"exec.network", ""};
inline constexpr conf::BoolKey kExecContainerNetwork{"exec.container.network", false};
inline constexpr conf::TextKey kExecContainerSocket{"exec.container.socket", ""};
inline constexpr conf::TextKey kExecContainerImage{"exec.container.image", ""};
inline constexpr conf::TextKey kExecContainerUser{"exec.container.user", ""};
inline constexpr conf::TextKey kHttpFetchAllowedUrls{"httpFetch.allowedUrls", ""};
inline constexpr conf::BoolKey kWebSearchEnabled{"webSearch.enabled", false};
/// API keys: confidential, stored encrypted.
inline constexpr conf::TextKey kWebSearchBraveKey{"webSearch.braveKey", ""};
inline constexpr conf::TextKey kWebSearchTavilyKey{"webSearch.tavilyKey", ""};
/// Per user, hidden; its header and environment values may be credentials,
/// so it is stored encrypted.
inline constexpr conf::TextKey kMcpServers{"mcp.servers", ""};
inline constexpr conf::BoolKey kRemoteHelperAutoInstall{"remote.helperAutoInstall", true};

/// The definitions of the keys above, in this order.
std::vector<conf::Setting> SettingDefinitions();

}  // namespace agents
