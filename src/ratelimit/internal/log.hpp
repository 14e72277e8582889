#pragma once
// This package's loggers: its lines, and the failures its handlers answer,
// carry the tag "ratelimits"; the history's carry "ratelimits:history".

#include "global/package_log.hpp"

namespace ratelimit {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"ratelimits">(); }
/// The rate limit history's own lines (its store, rollups and incidents).
inline const ::logging::Logger& HistoryLog() { return ::logging::PackageLogger<"ratelimits:history">(); }

}  // namespace ratelimit
