#pragma once
// This package's logger: its lines carry the tag "conf".

#include "global/package_log.hpp"

namespace conf {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"conf">(); }

}  // namespace conf
