#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace ws {

/// The browser socket, checking tokens and origins as /api does.
server::Part ServerPart();
/// The registry of browser sockets, before the parts that send to them (the
/// log stream among the first).
server::Part RegistryPart();

}  // namespace ws
