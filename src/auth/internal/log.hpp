#pragma once
// This package's logger: its lines carry the tag "auth".

#include "global/package_log.hpp"

namespace auth {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"auth">(); }

}  // namespace auth
