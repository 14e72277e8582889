#pragma once
// The part that keeps the settings' stores; the server's parts list places
// it in start-up order.

#include "program/part.hpp"

namespace conf {

/// The settings' stores, after the master secret that seals their secrets
/// and the bus they publish changes on.
server::Part StatePart();

}  // namespace conf
