#pragma once
// The core settings of voice dictation (group "AI", "Dictation").

#include "conf/key.hpp"

namespace dictation {

/// Declared twice: globally (the switch of the instance) and per user.
inline constexpr conf::BoolKey kEnabled{"dictation.enabled", true};
/// Per user: seconds one recording may last.
inline constexpr conf::IntKey kMaxSeconds{"dictation.maxSeconds", 300};

}  // namespace dictation
