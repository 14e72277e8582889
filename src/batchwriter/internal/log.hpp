#pragma once
// This package's logger: its lines carry the tag "batchwriter".

#include "global/package_log.hpp"

namespace batchwriter {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"batchwriter">(); }

}  // namespace batchwriter
