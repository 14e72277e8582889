#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "ratelimits".

#include "global/package_log.hpp"

namespace ratelimit {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"ratelimits">(); }

}  // namespace ratelimit
