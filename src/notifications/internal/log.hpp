#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "notifications".

#include "global/package_log.hpp"

namespace notifications {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"notifications">(); }

}  // namespace notifications
