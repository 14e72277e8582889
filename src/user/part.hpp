#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace user {

/// The account routes and the re-sealing of second-factor secrets.
server::Part ServerPart();

/// The user administration routes, after the role routes.
server::Part AdminPart();

}  // namespace user
