#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "zelk5".

#include "global/package_log.hpp"

namespace zelk5 {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"zelk5">(); }

}  // namespace zelk5
