#pragma once
// What this package adds to start-up and to the secret rotation; the
// server's parts list places it in start-up order.

#include "program/part.hpp"

namespace dictation {

/// The dictation model routes.
server::Part ServerPart();
/// Its rows of the core settings catalogue: the switch (global and per
/// user) and the longest recording.
void DeclareSettings(conf::Rows& rows);

}  // namespace dictation
