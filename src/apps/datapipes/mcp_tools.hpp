#pragma once
// The app's MCP tools for outside AI clients and the in-process agents,
// holding an API key with a "datapipes.instance.*" scope: list the key
// owner's pipe instances, start one, and send a signal into a running one.
// Every instance ID is checked against the key's user; another user's
// instance answers as a missing one.

#include "global/error.hpp"

namespace datapipes {

/// Declares "datapipes_list_instances", "datapipes_start_instance" and
/// "datapipes_trigger" on the process-wide MCP manager, working on the
/// process-wide instance manager. Fails when a declaration is refused.
global::Error RegisterMCPTools();

}  // namespace datapipes
