#pragma once
// Hooks for test programs only; they link accessctl_testing, the server
// never does.

namespace accessctl {

/// Empties both role caches: the allow-all roles and the roles' apps.
void ResetForTest();

}  // namespace accessctl
