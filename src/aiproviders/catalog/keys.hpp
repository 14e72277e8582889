#pragma once
// The core settings of the AI model catalogue (group "AI").

#include "conf/key.hpp"

namespace aiproviders::catalog {

/// The daily refresh of the catalogue from its public list.
inline constexpr conf::BoolKey kModelSyncEnabled{"ai.modelSync.enabled", true};
/// A button: a write asks for a refresh at once.
inline constexpr conf::BoolKey kForceSync{"ai.forceSync", false};
/// When the catalogue was last refreshed.
inline constexpr conf::TimeKey kLastSyncAt{"ai.lastSyncAt"};

}  // namespace aiproviders::catalog
