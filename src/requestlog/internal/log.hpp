#pragma once
// This package's logger: its lines carry the tag "requestlog".

#include "global/package_log.hpp"

namespace requestlog {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"requestlog">(); }

}  // namespace requestlog
