#pragma once
// The core settings the settings routes keep: the uploaded logo.

#include "conf/key.hpp"

namespace settings {

/// The file name of the uploaded logo; empty: the edition's logo.
inline constexpr conf::TextKey kBrandingLogo{"appearance.branding.logo", ""};

}  // namespace settings
