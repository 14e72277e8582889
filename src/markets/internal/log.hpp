#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "markets".

#include "global/package_log.hpp"

namespace markets {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"markets">(); }

}  // namespace markets
