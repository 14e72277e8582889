#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "task".

#include "global/package_log.hpp"

namespace concurrency {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"task">(); }

}  // namespace concurrency
