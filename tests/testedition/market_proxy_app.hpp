#pragma once
// The market proxy app in the test edition.

#include "server/this_program.hpp"

namespace testedition {

/// `p` with the market proxy listed in its edition and registered.
server::Program WithMarketProxyApp(server::Program p);

}  // namespace testedition
