#pragma once
// The core settings of the system monitor (group "System", "Monitor").

#include "conf/key.hpp"

namespace monitor {

inline constexpr conf::IntKey kRetentionDays{"monitor.metrics.retentionDays", 7};
/// Seconds between two samples.
inline constexpr conf::IntKey kSampleInterval{"monitor.metrics.sampleInterval", 1};

}  // namespace monitor
