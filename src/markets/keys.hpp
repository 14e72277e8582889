#pragma once
// The core settings of the market lists.

#include "conf/key.hpp"

namespace markets {

/// Per user, a button: a write puts the default market list back.
inline constexpr conf::BoolKey kResetMarkets{"settings.resetMarkets", false};
/// Read at every run: the exchange's product list fetched to fill a new
/// account's markets.
inline constexpr conf::BoolKey kMarketsSeedEnabled{"markets.seed.enabled", true};

}  // namespace markets
