#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "aimodels".

#include "global/package_log.hpp"

namespace aiproviders {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"aimodels">(); }

}  // namespace aiproviders
