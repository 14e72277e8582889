#pragma once
// This package's logger: its lines carry the tag "scriptproxy".

#include "global/package_log.hpp"

namespace scriptproxy {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"scriptproxy">(); }

}  // namespace scriptproxy
