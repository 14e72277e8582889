#pragma once

#include "global/package_log.hpp"

namespace stunturn::internal {
inline const logging::Logger& Log() { return logging::PackageLogger<"stunturn">(); }
}  // namespace stunturn::internal
