#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "user".

#include "global/package_log.hpp"

namespace user {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"user">(); }

}  // namespace user
