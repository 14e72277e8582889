#pragma once
// This package's logger: its lines carry the tag "scheduler".

#include "global/package_log.hpp"

namespace scheduler {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"scheduler">(); }

}  // namespace scheduler
