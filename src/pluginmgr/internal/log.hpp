#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "pluginmgr".

#include "global/package_log.hpp"

namespace pluginmgr {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"pluginmgr">(); }

/// The plugin streams' shared connections and the plugin response cache.
inline const ::logging::Logger& StreamLog() { return ::logging::PackageLogger<"pluginmgr:stream">(); }
inline const ::logging::Logger& CacheLog() { return ::logging::PackageLogger<"pluginmgr:cache">(); }

}  // namespace pluginmgr
