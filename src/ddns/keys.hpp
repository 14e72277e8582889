#pragma once
// The core settings of the dynamic DNS name (group "DDNS").

#include "conf/key.hpp"

namespace ddns {

inline constexpr conf::TextKey kHostname{"ddns.hostname", ""};
/// Whether the address report runs; set when a name is registered.
inline constexpr conf::BoolKey kIsActive{"ddns.isActive", false};
/// The user whose online account registered the name.
inline constexpr conf::IntKey kRegistrationUserID{"ddns.registrationUserID", 0};
inline constexpr conf::TextKey kLastReportedIP{"ddns.lastReportedIp", ""};
inline constexpr conf::TimeKey kLastIPUpdate{"ddns.lastIpUpdate"};
inline constexpr conf::TextKey kLastUpdateError{"ddns.lastUpdateError", ""};

}  // namespace ddns
