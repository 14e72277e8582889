#pragma once
// The data pipes' logger: its lines, and the failures its parts report,
// carry the tag "datapipes".

#include "global/package_log.hpp"

namespace datapipes {

inline constexpr const char* kLogTag = "datapipes";
inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"datapipes">(); }

}  // namespace datapipes
