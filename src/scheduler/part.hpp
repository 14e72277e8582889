#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace scheduler {

/// Starts the main task scheduler, before any part registers callbacks or tasks.
server::Part ServerPart();
/// The main scheduler's object, after those of the parts whose tasks run on
/// it: it ends, and its running tasks with it, before what they use.
server::Part StatePart();
/// Its rows of the core settings catalogue: how long and how much of the
/// task log is kept.
void DeclareSettings(conf::Rows& rows);

}  // namespace scheduler
