#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "letsencrypt".

#include "global/package_log.hpp"

namespace letsencrypt {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"letsencrypt">(); }

}  // namespace letsencrypt
