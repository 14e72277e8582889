#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace backendlogging {

/// Opens the log store first of all, so later start-up lines are kept; then its routes and external API.
server::Part ServerPart();
/// Its rows of the core settings catalogue: where lines go, and how the
/// log store batches and keeps them.
void DeclareSettings(conf::Rows& rows);

}  // namespace backendlogging
