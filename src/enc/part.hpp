#pragma once
// What this package adds to start-up; the server's parts list places it in
// start-up order.

#include "program/part.hpp"

namespace enc {

/// The master secret, before the settings, which are sealed with it.
server::Part StatePart();

}  // namespace enc
