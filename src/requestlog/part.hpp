#pragma once
// What this package adds to start-up; the server's parts list places it in
// start-up order.

#include "program/part.hpp"

namespace requestlog {

/// The request log's part: its rows of the core settings catalogue (the log
/// itself starts with the core services).
server::Part ServerPart();
/// Its rows of the core settings catalogue (group "Logging", "Request
/// Logging"), shown in developer mode only; all but the switch are dimmed
/// while the log is off.
void DeclareSettings(conf::Rows& rows);

}  // namespace requestlog
