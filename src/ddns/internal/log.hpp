#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "ddns".

#include "global/package_log.hpp"

namespace ddns {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"ddns">(); }

}  // namespace ddns
