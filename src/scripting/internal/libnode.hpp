#pragma once
// V8's library opened on first use. The program does not link libnode;
// it calls V8 through stand-ins (built from cmake/libnode_stubs.sh) that
// jump through a table this fills, so a run that starts no script, plugin
// or board never maps or relocates the library.

#include "global/error.hpp"

namespace scripting::internal {

/// Opens the library once per process and points every stand-in at its
/// function. Later calls return the first call's outcome. The first call
/// of any V8 function loads it too (and ends the process when it cannot,
/// as V8 functions have no way to fail); InitPlatform calls this first so
/// that a missing library is an error instead.
global::Error LoadLibnode();

/// Whether the library is mapped into the process (from /proc/self/maps,
/// not from this file's own state).
bool LibnodeMapped();

}  // namespace scripting::internal
