#pragma once
// This package's logger: its lines carry the tag "frontend".

#include "global/package_log.hpp"

namespace frontend {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"frontend">(); }

}  // namespace frontend
