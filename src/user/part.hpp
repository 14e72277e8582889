#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace user {

/// The accounts' rows of the core catalogue: the sign-in notification, the
/// profile picture, the registration switch and the date and time formats.
void DeclareSettings(conf::Rows& rows);

/// The accounts' settings, the account routes and the re-sealing of
/// second-factor secrets.
server::Part ServerPart();

/// The user administration routes, after the role routes.
server::Part AdminPart();

}  // namespace user
