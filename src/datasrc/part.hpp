#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace datasrc {

/// Re-seals the stored connections; third of the rotation steps.
server::Part ConnectionsPart();

/// The data-source manager with its AI, coding-agent and plugin services, and its routes.
server::Part ServerPart();

}  // namespace datasrc
