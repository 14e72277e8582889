#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace online_services::routes {

/// The online-services client's settings, base address and routes.
server::Part ServerPart();
/// The routes' object (the token refresh loop, the verification waits, the
/// routes' limiters), whose threads read the settings and the main database:
/// among the last kept, so they stop first.
server::Part StatePart();
/// Its rows of the core settings catalogue: the override of the base
/// address under the developer settings, and the base address, the linked
/// account and the token refresh, all hidden.
void DeclareSettings(conf::Rows& rows);

}  // namespace online_services::routes
