#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "bgjobs".

#include "global/package_log.hpp"

namespace bgjobs {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"bgjobs">(); }

}  // namespace bgjobs
