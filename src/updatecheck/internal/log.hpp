#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "updatecheck".

#include "global/package_log.hpp"

namespace updatecheck {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"updatecheck">(); }

}  // namespace updatecheck
