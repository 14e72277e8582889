#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "db".

#include "global/package_log.hpp"

namespace db {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"db">(); }

}  // namespace db
