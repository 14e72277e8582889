#pragma once
// This package's logger: its lines carry the tag "session".

#include "global/package_log.hpp"

namespace session {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"session">(); }

}  // namespace session
