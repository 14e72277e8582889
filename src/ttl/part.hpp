#pragma once
// What this package adds to start-up; the server's parts list places it in
// start-up order.

#include "program/part.hpp"

namespace ttl {

/// The registry of expiring downloads, before the AI chat's objects (its
/// tools hand files out through it).
server::Part StatePart();

}  // namespace ttl
