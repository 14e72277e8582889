#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace monitor {

/// The process monitor's AI scope and tools and its routes.
server::Part ServerPart();

}  // namespace monitor
