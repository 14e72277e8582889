#pragma once
// The planner's logger: its lines, and the failures its routes answer,
// carry the app ID as their tag and as their app ID field.

#include "global/package_log.hpp"

namespace planner::internal {

inline const logging::Logger& Log() {
  static const logging::Logger kLog = logging::Tagged("brimel_planner").WithAppID("brimel_planner");
  return kLog;
}

}  // namespace planner::internal

namespace planner::internal {

/// The reminder routes' and the reminder task's logger: tag "planner".
inline const logging::Logger& ReminderLog() {
  static const logging::Logger kLog = logging::Tagged("planner").WithAppID("brimel_planner");
  return kLog;
}

}  // namespace planner::internal
