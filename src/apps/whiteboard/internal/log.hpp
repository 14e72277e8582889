#pragma once
// The whiteboard's logger: its lines, and the failures its handlers answer,
// carry the app ID as their tag and as their app ID field.

#include "global/package_log.hpp"

namespace whiteboard::internal {

inline const logging::Logger& Log() {
  static const logging::Logger kLog = logging::Tagged("brimel_whiteboard").WithAppID("brimel_whiteboard");
  return kLog;
}

}  // namespace whiteboard::internal
