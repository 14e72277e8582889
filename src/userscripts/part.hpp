#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace userscripts {

/// V8's platform and both script engines, before any app builds its runtimes.
server::Part ServerPart();

}  // namespace userscripts
