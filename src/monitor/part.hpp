#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace monitor {

/// The process monitor's AI scope and tools and its routes.
server::Part ServerPart();
/// Its rows of the core settings catalogue: how long samples are kept and
/// how often one is taken.
void DeclareSettings(conf::Rows& rows);

}  // namespace monitor
