#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace settings {

/// The settings routes.
server::Part ServerPart();
/// Its row of the core settings catalogue: the uploaded logo.
void DeclareSettings(conf::Rows& rows);

}  // namespace settings
