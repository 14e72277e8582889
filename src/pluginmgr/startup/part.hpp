#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace pluginmgr {

/// The routes under /api/plugins, with the edition's default repositories.
server::Part ServerPart();

}  // namespace pluginmgr
