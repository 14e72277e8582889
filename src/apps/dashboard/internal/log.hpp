#pragma once
// The dashboard's logger: its lines, and the failures its grid and widget
// routes answer, carry the app ID as their tag and as their app ID field.

#include "global/package_log.hpp"

namespace dashboard::internal {

inline const logging::Logger& Log() {
  static const logging::Logger kLog = logging::Tagged("brimel_dashboard").WithAppID("brimel_dashboard");
  return kLog;
}

}  // namespace dashboard::internal
