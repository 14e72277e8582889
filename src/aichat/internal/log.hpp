#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "aichat".

#include "global/package_log.hpp"

namespace aichat {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"aichat">(); }

}  // namespace aichat
