#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace session {

/// The holder of the process-wide session manager, after the settings the
/// sessions read, and the sessions' rows of the core settings catalogue.
server::Part ServerPart();
/// Its rows of the core settings catalogue: how long a sign-in lasts, and
/// the session cookie's name and the keys that sign and encrypt it.
void DeclareSettings(conf::Rows& rows);

}  // namespace session
