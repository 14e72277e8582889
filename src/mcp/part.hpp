#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace mcp {

/// The MCP manager, its gate on switched-off apps and its administrator routes.
server::Part ServerPart();

}  // namespace mcp
