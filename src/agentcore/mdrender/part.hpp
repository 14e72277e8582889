#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace mdrender {

/// Builds the Markdown converter before any request renders an agent message.
server::Part ServerPart();

}  // namespace mdrender
