#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "accessctl".

#include "global/package_log.hpp"

namespace accessctl {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"accessctl">(); }

}  // namespace accessctl
