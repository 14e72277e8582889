#pragma once

#include "global/package_log.hpp"

namespace rtcmedia::internal {
inline const logging::Logger& Log() { return logging::PackageLogger<"rtcmedia">(); }
}  // namespace rtcmedia::internal
