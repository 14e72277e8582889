#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "web".

#include "global/package_log.hpp"

namespace web {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"web">(); }

}  // namespace web
