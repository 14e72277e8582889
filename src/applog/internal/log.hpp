#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "applog".

#include "global/package_log.hpp"

namespace applog {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"applog">(); }

}  // namespace applog
