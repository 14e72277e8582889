#pragma once
// The planner's settings (namespace "brimel_planner"). The server reads the
// attachment limit and the four purge keys; the keep-alive and the bias
// display option belong to the web client.

#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"

namespace planner {

inline constexpr conf::BoolKey kKeepAlive{"component.keepAlive", false};
/// Global: the largest save body in MiB (1 to 50).
inline constexpr conf::IntKey kAttachmentMaxMB{"attachments.maxSizeInMegabyte", 10};
inline constexpr conf::BoolKey kPurgeBiasEnabled{"autoPurge.bias.enabled", false};
inline constexpr conf::BoolKey kBiasFormatLikePastEvents{"bias.formatLikePastEvents", false};
/// Days, 1 to 365.
inline constexpr conf::IntKey kPurgeBiasTTL{"autoPurge.bias.ttl", 60};
inline constexpr conf::BoolKey kPurgeEventsEnabled{"autoPurge.events.enabled", false};
/// Days, 1 to 365.
inline constexpr conf::IntKey kPurgeEventsTTL{"autoPurge.events.ttl", 60};

/// The largest value of kAttachmentMaxMB.
inline constexpr int kAttachmentMaxMBLimit = 50;

/// The seven definitions in their declaration order.
std::vector<conf::Setting> SettingDefinitions();

}  // namespace planner
