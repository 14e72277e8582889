#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace fsbrowse {

/// The file picker routes.
server::Part ServerPart();
/// Its row of the core settings catalogue: the picker's root.
void DeclareSettings(conf::Rows& rows);

}  // namespace fsbrowse
