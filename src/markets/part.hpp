#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace markets {

/// The product list that seeds new users' markets, and the market routes.
server::Part ServerPart();
/// Its rows of the core settings catalogue: the reset of a user's markets
/// and the seeding of a new account's.
void DeclareSettings(conf::Rows& rows);

}  // namespace markets
