#pragma once
// This package's logger: its lines, and the failures its handlers answer,
// carry the tag "market_proxy".

#include "global/package_log.hpp"

namespace market_proxy {

inline const ::logging::Logger& Log() { return ::logging::PackageLogger<"market_proxy">(); }

}  // namespace market_proxy
