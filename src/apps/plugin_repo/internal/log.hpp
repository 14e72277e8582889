#pragma once
// The plugin repository's logger: its lines start with "[plugin_repo] ".

#include "global/package_log.hpp"

namespace plugin_repo {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"plugin_repo">(); }

}  // namespace plugin_repo
