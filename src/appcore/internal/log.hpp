#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "apps".

#include "global/package_log.hpp"

namespace apps {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"apps">(); }

}  // namespace apps
