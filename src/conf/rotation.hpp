#pragma once
// Re-sealing of every encrypted setting when the master secret changes.

#include "enc/enc.hpp"
#include "global/error.hpp"

namespace conf {

/// Opens every sealed settings value of every app and user with the old
/// encryptors of `rotation` and seals it with the new ones, in one
/// transaction of the main database; values that do not open are skipped
/// with a warning and left as they are. After the commit every store's cache
/// is emptied. On failure nothing of the run is stored and the caches stay.
/// Meant for the rotation command, which runs alone.
global::Error RotateEncryption(const enc::Rotation& rotation);

}  // namespace conf
