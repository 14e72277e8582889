#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "monitor".

#include "global/package_log.hpp"

namespace monitor {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"monitor">(); }

}  // namespace monitor
