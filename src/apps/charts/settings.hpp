#pragma once
// The chart workspace's settings (namespace "brimel_charts"), both per user
// and both read by the layout editor in the web client.

#include <vector>

#include "conf/key.hpp"
#include "conf/setting.hpp"

namespace charts {

inline constexpr conf::BoolKey kLayoutSnap{"layout.snap", true};
/// Pixels; 2 to 100.
inline constexpr conf::IntKey kLayoutSnapStep{"layout.snapStep", 10};

/// The two definitions in their declaration order, with the app ID filled in.
std::vector<conf::Setting> SettingDefinitions();

}  // namespace charts
