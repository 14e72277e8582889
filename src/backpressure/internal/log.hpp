#pragma once
// This package's logger: its lines carry the tag "backpressure".

#include "global/package_log.hpp"

namespace backpressure {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"backpressure">(); }

}  // namespace backpressure
