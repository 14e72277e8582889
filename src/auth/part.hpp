#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace auth {

/// The CSRF crumb routes.
server::Part ServerPart();
/// Its rows of the core settings catalogue: the form token and the origins
/// trusted to send requests, and the access tokens' signing secret.
void DeclareSettings(conf::Rows& rows);

}  // namespace auth
