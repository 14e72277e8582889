#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "files".

#include "global/package_log.hpp"

namespace archive {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"files">(); }

}  // namespace archive
