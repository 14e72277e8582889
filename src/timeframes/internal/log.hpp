#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "timeframes".

#include "global/package_log.hpp"

namespace timeframes {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"timeframes">(); }

}  // namespace timeframes
