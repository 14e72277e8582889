#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace externalapi {

/// The gateway's manager, its inbound limits in the rate-limit view and the re-sealing of API keys.
server::Part ServerPart();
/// Its rows of the core settings catalogue: the gateway's switch and body
/// cap, and the headers that carry a client's address behind a proxy.
void DeclareSettings(conf::Rows& rows);

/// The gateway's administrator and key routes, which sit later in start-up than its manager.
server::Part RoutesPart();

}  // namespace externalapi
