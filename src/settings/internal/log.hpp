#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "settings".

#include "global/package_log.hpp"

namespace settings {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"settings">(); }

}  // namespace settings
