#pragma once
// The AI job engine's logger: its lines start with "[aijobs] ".

#include "global/package_log.hpp"

namespace aijobs::internal {

inline const logging::Logger& Log() { return logging::PackageLogger<"aijobs">(); }

}  // namespace aijobs::internal
