#pragma once
// What this package adds to start-up; the server's parts list places it in
// start-up order.

#include "program/part.hpp"

namespace updatecheck {

/// The update check's part: its rows of the core settings catalogue (the
/// check itself is scheduled at the apps step).
server::Part ServerPart();
/// Its rows of the core settings catalogue (group "System", "Updates"): the
/// phone notification of a new version, the switch and the last version
/// announced.
void DeclareSettings(conf::Rows& rows);

}  // namespace updatecheck
