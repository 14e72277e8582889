#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace themes::aitools {

/// The theme editor's AI scope.
server::Part ServerPart();

}  // namespace themes::aitools
