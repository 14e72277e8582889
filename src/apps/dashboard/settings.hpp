#pragma once
// The dashboard's settings (namespace "brimel_dashboard"), both per user and
// both read by the web client only.

#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"

namespace dashboard {

inline constexpr conf::BoolKey kKeepAlive{"component.keepAlive", true};
/// Pixels; 320 to 9000.
inline constexpr conf::IntKey kGridMaxWidth{"grid.maxWidth", 1200};

/// The two definitions in their declaration order, with the app ID filled in.
std::vector<conf::Setting> SettingDefinitions();

}  // namespace dashboard
