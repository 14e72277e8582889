#pragma once
// This package's logger: its lines carry the tag "enc".

#include "global/package_log.hpp"

namespace enc {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"enc">(); }

}  // namespace enc
