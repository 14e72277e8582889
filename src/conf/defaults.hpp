#pragma once
// Stored values that follow the build's defaults: a setting whose value the
// running build gives (its edition's default apps, say) follows a build that
// gives another one, as long as nobody changed it.
//
//   conf::FollowDefaults(core, defs, {"registration.defaultApps"});

#include <string_view>
#include <vector>

#include "conf/config.hpp"

namespace conf {

/// For the definitions of `defs` named in `keys` (short keys): every row of
/// `store` that still holds the default it was given (nobody changed it)
/// takes the definition's default when that differs. A changed row is kept;
/// sealed definitions are left alone. Database failures are logged.
void FollowDefaults(Config& store, const std::vector<Setting>& defs, const std::vector<std::string_view>& keys);

}  // namespace conf
