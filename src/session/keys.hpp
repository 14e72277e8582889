#pragma once
// The core settings of the sessions: their lifetime and their cookie.

#include "conf/key.hpp"

namespace session {

/// Hours a sign-in token lives; sessions live twice as long.
inline constexpr conf::IntKey kSessionLifetime{"auth.session.lifetime", 168};
/// Computed at start ("brimel-local-" + the edition ID).
inline constexpr conf::TextKey kCookieName{"auth.cookieName"};

}  // namespace session
