#pragma once
// What this package adds to start-up; the server's parts list places it in
// start-up order.

#include "program/part.hpp"

namespace events {

/// The program's bus, after the main database: the subscribers it runs in
/// the background are waited for once the executor has stopped, before any
/// object ends.
server::Part StatePart();

}  // namespace events
