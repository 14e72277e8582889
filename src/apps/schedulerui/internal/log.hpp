#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "brimel_schedulerui".

#include "global/package_log.hpp"

namespace schedulerui {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"brimel_schedulerui">(); }

}  // namespace schedulerui
