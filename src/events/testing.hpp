#pragma once
// Hooks for test programs only; they link events_testing, the server never
// does.

namespace events {

/// Empties the process-wide bus (after its background subscribers finish).
void ResetForTest();

}  // namespace events
