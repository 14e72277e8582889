#pragma once
// The chat compatibility surface: the route group /api/aichat, kept so that
// the agents app can hang the legacy AI-chat routes under the same prefix
// during its set-up (start-up mounts it before any app is set up).

#include <optional>

#include "global/slot.hpp"
#include "web/app.hpp"

namespace aichat {

/// Keeps `group` as the compatibility surface, replacing an earlier one.
/// Thread-safe.
void MountCompatSurface(const web::RouteGroup& group);

/// The group that MountCompatSurface kept; none before it ran. Thread-safe.
std::optional<web::RouteGroup> CompatSurface();

/// The compatibility surface of one server. A fresh, empty one stays
/// installed until the returned owner ends (start-up's services; tests).
struct CompatState;
global::Installed<CompatState> InstallCompatState();

}  // namespace aichat
