#pragma once
// The core settings of the access tokens and the CSRF protection.

#include "conf/key.hpp"

namespace auth {

/// Generated and sealed at start.
inline constexpr conf::TextKey kJWTSecret{"auth.jwt.secret"};
/// Generated and sealed at start.
inline constexpr conf::TextKey kCSRFToken{"csrf.token"};
inline constexpr conf::TextListKey kCSRFTrustedDomains{"csrf.trustedDomains"};

}  // namespace auth
