#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "datasrc".

#include "global/package_log.hpp"

namespace datasrc {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"datasrc">(); }

}  // namespace datasrc
