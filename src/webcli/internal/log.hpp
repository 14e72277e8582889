#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "webcli".

#include "global/package_log.hpp"

namespace webcli {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"webcli">(); }

}  // namespace webcli
