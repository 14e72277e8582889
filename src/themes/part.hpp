#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace themes {

/// The theme routes.
server::Part ServerPart();
/// Its rows of the core settings catalogue: each user's theme and the
/// sign-in page's, both first the edition's.
void DeclareSettings(conf::Rows& rows);

}  // namespace themes
