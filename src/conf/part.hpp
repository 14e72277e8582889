#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace conf {

/// Re-seals the stored settings; the first of the rotation steps.
server::Part ServerPart();

}  // namespace conf
