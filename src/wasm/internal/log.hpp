#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "plugin".

#include "global/package_log.hpp"

namespace wasm {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"plugin">(); }

}  // namespace wasm
