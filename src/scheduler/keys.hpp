#pragma once
// The core settings of the main scheduler (group "Scheduler").

#include "conf/key.hpp"

namespace scheduler {

/// Hours a task's log entries are kept.
inline constexpr conf::IntKey kLogRetentionPeriod{"scheduler.logs.retentionPeriod", 168};
/// Log entries kept per task; 0 keeps them all.
inline constexpr conf::IntKey kLogMaxEntriesPerTask{"scheduler.logs.maxEntriesPerTask", 500};

}  // namespace scheduler
