#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "externalapi".

#include "global/package_log.hpp"

namespace externalapi {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"externalapi">(); }

}  // namespace externalapi
