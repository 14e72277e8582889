#pragma once
// What this package adds to start-up; the server's parts list places it.

#include "program/part.hpp"

namespace telegram_bot::aitools {

/// The scope "telegram" and the tool load_scope_context.
server::Part ServerPart();

}  // namespace telegram_bot::aitools
