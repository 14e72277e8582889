#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace online_services::routes {

/// The online-services client's base address and routes.
server::Part ServerPart();

}  // namespace online_services::routes
