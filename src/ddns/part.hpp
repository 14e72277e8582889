#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace ddns {

/// The dynamic DNS routes.
server::Part ServerPart();
/// The dynamic DNS object, after the online-services routes' (its updates
/// use them): the last of the core objects kept, the first to end.
server::Part StatePart();
/// Its rows of the core settings catalogue: the registered name and the
/// state of its updates, all hidden.
void DeclareSettings(conf::Rows& rows);

}  // namespace ddns
