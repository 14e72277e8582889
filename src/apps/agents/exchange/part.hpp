#pragma once
// The exchange and analysis tools' place in start-up: the AI-chat tools
// are registered whether or not the edition serves the agents app.

#include "program/part.hpp"

namespace agents::exchange {

/// Registers the six exchange tools and the seven analysis tools of the
/// scope "ai" at init.
server::Part ServerPart();

}  // namespace agents::exchange
