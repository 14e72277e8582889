#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "userscripts".

#include "global/package_log.hpp"

namespace userscripts {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"userscripts">(); }

}  // namespace userscripts
