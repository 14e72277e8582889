#pragma once
// This package's logger: its lines carry the tag "kvcache".

#include "global/package_log.hpp"

namespace kvcache {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"kvcache">(); }

}  // namespace kvcache
