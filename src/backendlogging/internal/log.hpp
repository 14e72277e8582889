#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "backend_logging".

#include "global/package_log.hpp"

namespace backendlogging {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"backend_logging">(); }

}  // namespace backendlogging
