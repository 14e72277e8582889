#pragma once
// The core settings of the app registry: which apps a new account gets and
// how each user orders the app menu.

#include "conf/key.hpp"

namespace apps {

/// Per user: the app IDs the user ordered the app menu by.
inline constexpr conf::TextListKey kMenuAppsOrder{"menu.apps.order"};
/// Global: the apps a new account gets switched on.
inline constexpr conf::TextListKey kRegistrationDefaultApps{"registration.defaultApps"};

}  // namespace apps
