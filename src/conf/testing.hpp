#pragma once
// Hooks for test programs only; they link conf_testing, the server never
// does.

namespace conf {

/// Forgets every store, scope, admin-write mark and the UserRegistered
/// subscription flag (no concurrent use).
void ResetForTest();

}  // namespace conf
