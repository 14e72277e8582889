#pragma once
// This package's logger: its lines carry the tag "fsbrowse".

#include "global/package_log.hpp"

namespace fsbrowse {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"fsbrowse">(); }

}  // namespace fsbrowse
