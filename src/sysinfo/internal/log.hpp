#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "system".

#include "global/package_log.hpp"

namespace sysinfo {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"system">(); }

}  // namespace sysinfo
