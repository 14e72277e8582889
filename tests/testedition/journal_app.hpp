#pragma once
// The journal app in the test edition.

#include "server/this_program.hpp"

namespace testedition {

/// `p` with the journal listed in its edition and the app registered.
server::Program WithJournalApp(server::Program p);

}  // namespace testedition
