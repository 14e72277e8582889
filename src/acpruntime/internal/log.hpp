#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "acp".

#include "global/package_log.hpp"

namespace acpruntime {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"acp">(); }

}  // namespace acpruntime
