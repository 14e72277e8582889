#pragma once
// The agents app's logger: lines start with "[agents] ".

#include "global/package_log.hpp"

namespace agents::internal {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"agents">(); }

}  // namespace agents::internal

namespace agents::internal {

/// The memory's logger: lines start with "[agents-memory] ".
inline const ::logging::Logger& MemLog() { return ::logging::PackageLogger<"agents-memory">(); }

}  // namespace agents::internal
