#pragma once
// The core settings of the update check (group "System", "Updates").

#include "conf/key.hpp"

namespace updatecheck {

/// The two-hourly question to the release service for a newer version.
inline constexpr conf::BoolKey kEnabled{"updateCheck.enabled", true};
/// Per user: the phone notification (JSON text) a new version is sent to.
inline constexpr conf::TextKey kNotifyPhone{"updateCheck.notifyPhone", "{}"};
/// The version tag last announced, so that each is announced once.
inline constexpr conf::TextKey kLastNotified{"updateCheck.lastNotified", ""};

}  // namespace updatecheck
