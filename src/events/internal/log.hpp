#pragma once
// This package's logger: its lines carry the tag "events".

#include "global/package_log.hpp"

namespace events {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"events">(); }

}  // namespace events
