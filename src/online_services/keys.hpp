#pragma once
// The core settings of the link to the online services.

#include "conf/key.hpp"

namespace online_services {

// Per user: the link.
inline constexpr conf::TextKey kUUIDKey{"onlineServices.uuid", ""};
/// Sealed at rest.
inline constexpr conf::TextKey kTokenKey{"onlineServices.token", ""};
inline constexpr conf::BoolKey kWaitingKey{"onlineServices.waitingForVerification", false};

// Global: where the services are and how often a token is refreshed.
/// Computed at start (the edition's address).
inline constexpr conf::TextKey kBaseURLKey{"onlineServices.baseurl", ""};
inline constexpr conf::BoolKey kOverrideEnabledKey{"onlineServices.overrideBaseUrlEnabled", false};
inline constexpr conf::TextKey kOverrideURLKey{"onlineServices.overrideBaseUrl", ""};
inline constexpr conf::TextKey kInstallationIDKey{"onlineServices.installationId", ""};
/// Minutes between two refreshes of a linked user's token.
inline constexpr conf::IntKey kTokenRefreshInterval{"onlineServices.tokenRefreshInterval", 60};
/// Minutes of random spread around the interval.
inline constexpr conf::IntKey kTokenRefreshIntervalJitter{"onlineServices.tokenRefreshIntervalJitter", 5};

}  // namespace online_services
