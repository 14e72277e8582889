#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace aiscript {

/// The run_script AI tool.
server::Part ServerPart();

}  // namespace aiscript
