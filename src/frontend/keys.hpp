#pragma once
// The core settings of the served page: its content security policy and
// each user's start route.

#include "conf/key.hpp"

namespace frontend {

/// Computed at start (the current default policy).
inline constexpr conf::TextKey kCSP{"csp.content"};
/// Per user; the edition's start route.
inline constexpr conf::TextKey kStartRoute{"startRoute"};

}  // namespace frontend
