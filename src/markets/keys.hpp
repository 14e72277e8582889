#pragma once
// The core settings of the market lists.

#include "conf/key.hpp"

namespace markets {

/// Per user, a button: a write puts the default market list back.
inline constexpr conf::BoolKey kResetMarkets{"settings.resetMarkets", false};

}  // namespace markets
