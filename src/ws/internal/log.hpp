#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "ws".

#include "global/package_log.hpp"

namespace ws {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"ws">(); }

}  // namespace ws
