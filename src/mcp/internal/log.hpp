#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "mcp".

#include "global/package_log.hpp"

namespace mcp {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"mcp">(); }

}  // namespace mcp
