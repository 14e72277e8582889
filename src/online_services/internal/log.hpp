#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "online-services".

#include "global/package_log.hpp"

namespace online_services {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"online-services">(); }

}  // namespace online_services
