#pragma once
// This package's logger: its lines carry the tag "telegram".

#include "global/package_log.hpp"

namespace telegram {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"telegram">(); }

}  // namespace telegram
