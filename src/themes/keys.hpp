#pragma once
// The core settings of the themes (group "Appearance", "Theme").

#include "conf/key.hpp"

namespace themes {

/// Per user: the picked theme ID. Computed at start (the edition's theme).
inline constexpr conf::TextKey kActiveTheme{"appearance.theme.active", ""};
/// Global: the theme of the sign-in page. Computed at start as well.
inline constexpr conf::TextKey kDefaultTheme{"appearance.theme.default", ""};

}  // namespace themes
