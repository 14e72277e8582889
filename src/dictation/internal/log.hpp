#pragma once
// This package's logger: its lines carry the tag "dictation".

#include "global/package_log.hpp"

namespace dictation {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"dictation">(); }

}  // namespace dictation
