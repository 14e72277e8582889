#pragma once
// The taxes app in the test edition.

#include "server/this_program.hpp"

namespace testedition {

/// `p` with the taxes app listed in its edition, its AI scope and tools
/// registered at start (before any app is set up) and the app registered.
server::Program WithTaxesApp(server::Program p);

}  // namespace testedition
