#pragma once
// The setting this package declares among the core settings.

#include "conf/key.hpp"

namespace mcp {

/// Put in front of every tool name that MCP clients see; agents never see it.
inline constexpr conf::TextKey kToolPrefixKey{"mcp.toolPrefix", ""};

}  // namespace mcp
