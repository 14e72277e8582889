#pragma once
// The staking widget's routes under the dashboard's API group: totals per
// range, per-wallet totals, the payout list, live balances, discovery and
// validation of addresses, an on-demand sync and cancelling a widget's sync.

#include "global/error.hpp"
#include "web/app.hpp"

namespace dashboard::staking {

global::Error RegisterRoutes(web::RouteGroup& api);

}  // namespace dashboard::staking
