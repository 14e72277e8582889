#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "migration".

#include "global/package_log.hpp"

namespace migration {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"migration">(); }

/// The warnings about data sealed with a secret that is no longer at hand
/// go out under their own tag so that an operator can find them.
inline const ::logging::Logger& SecurityLog() { return ::logging::PackageLogger<"security">(); }

}  // namespace migration
