#pragma once
// The agents app's logger: lines start with "[agents] ".

#include "global/package_log.hpp"

namespace agents::internal {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"agents">(); }

}  // namespace agents::internal
