#pragma once
// This package's logger: its lines carry the tag "server".

#include "global/package_log.hpp"

namespace server {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"server">(); }

}  // namespace server
