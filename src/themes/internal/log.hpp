#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "themes".

#include "global/package_log.hpp"

namespace themes {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"themes">(); }

}  // namespace themes
