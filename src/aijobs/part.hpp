#pragma once
// What the AI job engine adds to start-up: its AI scope and completion tool.
// The manager itself is made by the apps step (`Init`).

#include "program/part.hpp"

namespace aijobs {

server::Part ServerPart();
/// The job manager's object, after the scheduler's: its runs and schedules
/// use the scheduler and the main database until it ends.
server::Part StatePart();

}  // namespace aijobs
