#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "pluginmgr".

#include "global/package_log.hpp"

namespace pluginmgr {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"pluginmgr">(); }

}  // namespace pluginmgr
