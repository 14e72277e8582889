#pragma once
// The chart workspace app's logger: its lines, and the failures its layout
// routes answer, carry the app ID as their tag and as their app ID field.

#include "global/package_log.hpp"

namespace charts::internal {

inline const logging::Logger& Log() {
  static const logging::Logger kLog = logging::Tagged("brimel_charts").WithAppID("brimel_charts");
  return kLog;
}

}  // namespace charts::internal
